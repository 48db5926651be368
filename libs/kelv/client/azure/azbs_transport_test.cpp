// The transport of AzbsClient: requests through tinyproxy (a fixed proxy and the environment's,
// with NO_PROXY), and peers that stall (no answer, no TLS handshake).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "libs/kelv/client/azure/azbs_client.hpp"
#include "libs/kelv/client/http/fault_peer_testing.hpp"
#include "testing/azurite.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::azure {
namespace {

// A loopback listener that never accepts: connections complete in the backlog and then hear
// nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

int freePort() {
  SilentListener l;
  return l.port;
}

using kvtest::slurp;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

struct EnvGuard {
  ~EnvGuard() {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(v);
  }
};

TEST(AzureTransport, ProxyFixedOrFromTheEnvironment) {
  { EnvGuard clean; }  // start without proxy variables
  auto az = kvtest::Azurite::Start("kvproxy", kvtest::RandomAccountKey());
  ASSERT_TRUE(az) << az.error().text();
  kvtest::TempDir dir("kv-tinyproxy");
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const int port = freePort();
  const std::string log = dir.path + "/proxy.log";
  dir.file("tinyproxy.conf",
           fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 30\n"
                       "LogFile \"{}\"\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n"
                       "DisableViaHeader Yes\n",
                       port, log));
  auto proxy = kvtest::Child::spawn({"tinyproxy", "-d", "-c", dir.path + "/tinyproxy.conf"});
  ASSERT_TRUE(proxy) << proxy.error().text();
  const std::string proxyUrl = fmt::format("http://127.0.0.1:{}", port);
  const std::string dead = fmt::format("http://127.0.0.1:{}", freePort());
  // tinyproxy is ready once it takes connections.
  for (int i = 0; i < 100; ++i) {
    if (kvtest::run({"curl", "-s", "-o", "/dev/null", proxyUrl})
            .value_or(kvtest::RunResult{})
            .status == 0)
      break;
    ::usleep(100000);
  }
  auto made = NewAzureBSClient((*az)->account, (*az)->key, "", "", (*az)->url(), 0)
                  .value()
                  ->CreateBucket(Context(), "proxied");
  ASSERT_TRUE(made) << made.error().text();

  struct Case {
    const char* name;
    std::string fixed;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  } cases[] = {
      {"fixed proxy", proxyUrl, {{"HTTP_PROXY", dead}}, true},
      {"upper-case HTTP_PROXY", "", {{"HTTP_PROXY", proxyUrl}}, true},
      {"lower-case http_proxy", "", {{"http_proxy", proxyUrl}}, true},
      {"upper case wins over lower case",
       "",
       {{"HTTP_PROXY", proxyUrl}, {"http_proxy", dead}},
       true},
      {"NO_PROXY lists the host", "", {{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy lists the host",
       "",
       {{"http_proxy", proxyUrl}, {"no_proxy", "localhost,127.0.0.1"}},
       false},
      {"no proxy at all", "", {{"HTTPS_PROXY", dead}}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard g;
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    auto client = NewAzureBSClient((*az)->account, (*az)->key, "", c.fixed, (*az)->url(), 0);
    ASSERT_TRUE(client) << client.error().text();
    const std::string key = fmt::format("proxied-{}", ++round);
    StringReader r("through");
    auto put = (*client)->Put(Context(), "proxied", key, 7, &r, nullptr);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(count(slurp(log), "/proxied/" + key), c.viaProxy ? 1u : 0u) << slurp(log);
  }

  // A proxy that cannot be reached is the request's error, its credentials not shown.
  auto client =
      NewAzureBSClient((*az)->account, (*az)->key, "",
                       "http://user:pa55word@127.0.0.1:" + dead.substr(17), (*az)->url(), 0);
  ASSERT_TRUE(client) << client.error().text();
  StringReader r("x");
  auto put = (*client)->Put(Context(), "proxied", "k", 1, &r, nullptr);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().text().starts_with("PutBlob: PUT \"")) << put.error().text();
  EXPECT_EQ(put.error().text().find("pa55word"), std::string::npos) << put.error().text();
  auto bad = NewAzureBSClient("acct", "a2V5", "", "http://[::1", "http://127.0.0.1:1/acct", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse \"http://[::1\": ")) << bad.error().text();
}

TEST(AzureTransport, StalledPeersFailTheUpload) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string scheme;
    std::string want;
  } cases[] = {
      {"no answer to the request", "http", "timeout awaiting response headers"},
      {"no TLS handshake", "https", "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.accountName = "acct";
    s.accountKey = "a2V5";
    s.serviceUrl = fmt::format("{}://127.0.0.1:{}/acct", c.scheme, silent.port);
    s.transport.responseHeaderTimeout = std::chrono::milliseconds(500);
    s.transport.tlsHandshakeTimeout = std::chrono::milliseconds(500);
    // One attempt: that a late answer is sent again is AnAnswerThatDripsFailsItsAttempt's.
    s.transport.retry.attempts = 1;
    auto client = NewAzureBSClient(std::move(s)).value();
    StringReader r("stalled data");
    auto put = client->Put(Context(), "c", "k", 12, &r, nullptr);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().text().find(c.want), std::string::npos) << put.error().text();
    StringMap st;
    client->Statistics(st, "");
    EXPECT_EQ(st["Azbs.PutBlob"], "1");
  }
  // The caller's deadline ends a request the peer never answers as well.
  Settings s;
  s.accountName = "acct";
  s.accountKey = "a2V5";
  s.serviceUrl = fmt::format("http://127.0.0.1:{}/acct", silent.port);
  auto client = NewAzureBSClient(std::move(s)).value();
  auto exists = client->BucketExists(Context().WithTimeout(std::chrono::milliseconds(300)), "c");
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().text().find("context deadline exceeded"), std::string::npos)
      << exists.error().text();
}

// With `limits`, the response-header deadline and the window of the body's floor rate are that
// short, and the stall limit five times as long (a header line that drips in looks like a stall
// until its end).
std::shared_ptr<AzbsClient> faultClient(const std::string& sas = "", int attempts = 4,
                                        std::chrono::milliseconds limits = {},
                                        std::int64_t singlePutLimit = Settings{}.singlePutLimit) {
  { EnvGuard clean; }
  Settings s;
  if (limits.count() > 0) {
    s.transport.responseHeaderTimeout = limits;
    s.transport.stallTimeout = 5 * limits;
    s.transport.bodyRateWindow = limits;
  }
  s.singlePutLimit = singlePutLimit;
  s.blockSize = 4;
  s.accountName = "acct";
  if (sas.empty()) {
    s.accountKey = "ZmF1bHQtcGVlci1hY2NvdW50LWtleQ==";
  } else {
    s.sasToken = sas;
  }
  s.serviceUrl = kvtest::FaultPeer::Get().origin() + "/acct";
  s.transport.retry.attempts = attempts;
  s.transport.retry.firstDelay = std::chrono::milliseconds(1);
  s.transport.retry.maxDelay = std::chrono::milliseconds(4);
  return NewAzureBSClient(std::move(s)).value();
}

TEST(AzureTransport, RetriesWithinTheirBound) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient();
  StringReader r("data");
  auto put = c->Put(Context(), "flaky2", "blob", 4, &r, nullptr);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(peer.Count("/acct/flaky2/blob"), 3);
  auto got = c->Get(Context(), "dropfirst1", "blob");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadAll(**got).value(), "hello");
  EXPECT_EQ(peer.Count("/acct/dropfirst1/blob"), 2);
  StringReader r2("data");
  auto refused = c->Put(Context(), "flaky9", "blob", 4, &r2, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "PutBlob: 503 ServerBusy: Please reduce your request rate.");
  EXPECT_EQ(peer.Count("/acct/flaky9/blob"), 4);
  StringMap st;
  c->Statistics(st, "");
  EXPECT_EQ(st["Azbs.PutBlob"], "2");
  EXPECT_EQ(st["Azbs.GetBlob"], "1");
  // A kept-alive connection closed as the second request went out: libcurl sends it again.
  auto once = faultClient("", 1);
  for (const char* key : {"a", "b"}) {
    StringReader body(std::string_view("0123456789"));
    auto p = once->Put(Context(), "dropsecond", key, 10, &body, nullptr);
    ASSERT_TRUE(p) << key << ": " << p.error().text();
  }
  EXPECT_EQ(peer.Count("/acct/dropsecond/b"), 2);
}

// An answer whose header block is late, or whose body arrives below the floor rate, fails its
// attempt, and the upload is sent again up to four attempts in all.
TEST(AzureTransport, AnAnswerThatDripsFailsItsAttempt) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient("", 4, std::chrono::milliseconds(1000));
  const std::string data(100, 'd');
  for (const auto& cs : kvtest::kDripCases) {
    SCOPED_TRACE(cs.bucket);
    StringReader r(data);
    auto put = c->Put(Context(), cs.bucket, "blob", 100, &r, nullptr);
    EXPECT_EQ(put.has_value(), std::string_view(cs.error).empty());
    if (!put) {
      EXPECT_TRUE(put.error().text().starts_with("PutBlob: PUT ")) << put.error().text();
      EXPECT_NE(put.error().text().find(cs.error), std::string::npos) << put.error().text();
    }
    EXPECT_EQ(peer.Count(std::string("/acct/") + cs.bucket + "/blob"), cs.requests);
  }
  // A block whose answer drips is sent again like a whole blob.
  auto blocks = faultClient("", 4, std::chrono::milliseconds(1000), 4);
  StringReader r("0123456789");
  auto put = blocks->Put(Context(), "driphead1", "blocks", 10, &r, nullptr);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(peer.Count("/acct/driphead1/blocks"), 5);  // 3 blocks, one of them twice, the list
}

// Only the answer a write documents is success, whole and small, by the deadline: a captive
// portal's page, an answer of 200 MiB or one in endless bursts fails the upload of a blob or of a
// block, and the client takes no more of such an answer than its bound.
TEST(AzureTransport, AWriteTakesOnlyTheAnswerItDocuments) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient("", 4, std::chrono::milliseconds(1000));
  auto blocks = faultClient("", 4, std::chrono::milliseconds(1000), 4);
  // Bounded here, so that a client without the answer's bounds fails rather than hangs.
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  for (const auto& cs : kvtest::kWriteAnswerCases) {
    SCOPED_TRACE(cs.bucket);
    StringReader r("data");
    auto put = c->Put(ctx, cs.bucket, "blob", 4, &r, nullptr);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().text().find(cs.azureError), std::string::npos) << put.error().text();
    EXPECT_EQ(peer.Count(std::string("/acct/") + cs.bucket + "/blob"), cs.requests);
    EXPECT_LT(peer.Sent(std::string("/acct/") + cs.bucket + "/blob"), kvtest::kSentBound);
  }
  StringReader r("0123456789");
  auto put = blocks->Put(ctx, "huge200", "blocks", 10, &r, nullptr);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().text().starts_with("PutBlock: ")) << put.error().text();
  EXPECT_NE(put.error().text().find(kvtest::kTooLarge), std::string::npos) << put.error().text();
  EXPECT_LT(peer.Sent("/acct/huge200/blocks"), kvtest::kSentBound);
}

// A Get asks for the whole blob: a 206 with a part of it, as a cache on the way may answer, is no
// blob.
TEST(AzureTransport, AGetTakesOnlyTheWholeBlob) {
  auto c = faultClient();
  auto got = c->Get(Context(), "partial", "blob");
  ASSERT_FALSE(got) << "a part of 100 of 1000 bytes passed as the blob";
  EXPECT_TRUE(got.error().text().starts_with("GetBlob: 206")) << got.error().text();
  auto whole = c->Get(Context(), "flaky0", "blob");  // no fault: the store's own answer
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(ReadAll(**whole).value(), "hello");
}

// Every operation has its success status: a 200 with an error body, as a captive portal or a
// broken proxy answers, is no upload, deletion or creation.
TEST(AzureTransport, OnlyTheDocumentedStatusIsSuccess) {
  auto c = faultClient();
  auto blocks = faultClient("", 4, {}, 4);
  const std::string why = ": 200 AuthenticationFailed: Sign in to the network first.";
  StringReader small("data"), large("0123456789");
  auto keys = MakeChannel<std::string>(1);
  ASSERT_TRUE(keys->send("blob"));
  keys->close();
  auto removed = c->Remove(Context(), "err200", keys)->recv();
  auto text = [](const base::Result<void>& r) { return r ? "success" : r.error().text(); };
  const std::pair<std::string, std::string> cases[] = {
      {"PutBlob", text(c->Put(Context(), "err200", "blob", 4, &small, nullptr))},
      {"PutBlock", text(blocks->Put(Context(), "err200", "blob", 10, &large, nullptr))},
      {"CreateContainer", text(c->CreateBucket(Context(), "err200"))},
      {"DeleteContainer", text(c->RemoveBucket(Context(), "err200"))},
      {"DeleteBlob", removed ? removed->text() : "success"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(text, op + why);
}

TEST(AzureTransport, NoSecretInTheTextsOfAnEchoingServer) {
  const std::string sig = "Sig+Nature/Secret=";
  const std::string sas = "sv=2021-08-06&ss=b&srt=sco&sp=rwdlac&se=2099-01-01T00%3A00%3A00Z&sig=" +
                          http::UriEncode(sig, false);
  for (const bool useSas : {false, true}) {
    SCOPED_TRACE(useSas ? "sas" : "key");
    auto c = faultClient(useSas ? sas : "");
    StringReader r("x");
    std::vector<std::string> texts{c->Put(Context(), "echoerr", "k", 1, &r, nullptr).error().text(),
                                   c->Get(Context(), "echoerr", "k").error().text(),
                                   c->Stat(Context(), "echoerr", "k").error().text(),
                                   c->SqlQuery(Context(), "echoerr", "k", {}).error().text()};
    for (const auto& t : texts) {
      for (const std::string& secret :
           {sig, http::UriEncode(sig, false), std::string("ZmF1bHQtcGVlci1hY2NvdW50LWtleQ==")})
        EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
    EXPECT_NE(texts[0].find("x-ms-version="), std::string::npos) << texts[0];
  }
}

}  // namespace
}  // namespace kelv::client::azure
