// AzbsClient through a sender of canned answers: constructor rules, the URLs and headers it
// sends, its counters, page sequences, the delete workers and the error texts.

#include "libs/kelv/client/azure/azbs_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace kelv::client::azure {
namespace {

// One request as the sender received it, copied out so a test can look at it after the client has
// dropped its own. The body stays empty when the request carries something other than a string.
struct Seen {
  std::string method, url, body;
  http::Headers headers;
  // Returns nullopt for an absent header and an empty string for one sent without a value, so a
  // test can tell the two apart.
  std::optional<std::string> header(std::string_view n) const {
    auto h = http::FindHeader(headers, n);
    return h ? std::optional<std::string>(std::string(*h)) : std::nullopt;
  }
};

http::Response answer(long status, std::string body = {}, http::Headers hs = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(hs);
  return r;
}

// What a store answers when it did what was asked: 201 to a PUT, 202 to a DELETE, else 200.
http::Response done(const Seen& s) {
  return answer(s.method == "PUT" ? 201 : s.method == "DELETE" ? 202 : 200);
}

class BodyStream final : public http::Stream {
 public:
  // The reader is built from r_.body, not from the parameter, which has been moved from by then.
  // This relies on r_ being declared before reader_; swapping the two members would read an
  // unconstructed response.
  explicit BodyStream(http::Response r) : r_(std::move(r)), reader_(r_.body) {}
  long status() const override { return r_.status; }
  const std::string& reason() const override { return r_.reason; }
  const http::Headers& headers() const override { return r_.headers; }
  base::Result<std::size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  base::Result<void> Close() override { return {}; }

 private:
  http::Response r_;
  StringReader reader_;
};

// Stands in for the HTTP session: records each request, then lets a function chosen by the test
// decide the answer. Remove calls it from several worker threads, hence the mutex around the
// record.
class FakeSender final : public Sender {
 public:
  using Answer = std::function<base::Result<http::Response>(const Seen&)>;
  explicit FakeSender(Answer a = done) : answer_(std::move(a)) {}

  // Records before answering, so a request whose answer is an error still shows up in seen(). The
  // lock covers only the record: answers may run on several threads at once, so an Answer with
  // state of its own must guard it.
  base::Result<http::Response> Do(const Context&, const http::Request& req) override {
    Seen s{req.method, req.url, {}, req.headers};
    if (auto* b = std::get_if<std::string>(&req.body)) s.body = *b;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    return answer_(s);
  }
  // Goes through Do, so a streamed request is recorded and answered like the others; a failed
  // answer is passed on before any stream exists.
  base::Result<std::unique_ptr<http::Stream>> Open(const Context& ctx,
                                                   const http::Request& req) override {
    auto r = Do(ctx, req);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<BodyStream>(std::move(*r));
  }
  // Hands out a copy made under the lock, so the caller can walk it while workers are still
  // sending.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

const char* const kKey = "c2EagyO6ZUrhjF==";  // "secret-key"

// A valid Shared Key setup that the tests alter one field at a time. The service URL has a path of
// its own, so container "c" and key "k" must come out as /acct/c/k.
Settings settings(std::shared_ptr<Sender> sender) {
  Settings s;
  s.accountName = "acct";
  s.accountKey = kKey;
  s.serviceUrl = "http://127.0.0.1:1/acct";
  s.sender = std::move(sender);
  return s;
}

StringMap stats(Client& c) {
  StringMap m;
  c.Statistics(m, "");
  return m;
}

// The message has a second line with a request id, as the service sends it. The error texts
// expected below end before that line: "ServerBusy" and "try later" give "503 ServerBusy: try
// later".
std::string errorXml(std::string_view code, std::string_view msg) {
  return fmt::format(
      "<?xml version=\"1.0\" "
      "encoding=\"utf-8\"?><Error><Code>{}</Code><Message>{}\nRequestId:x</Message></Error>",
      code, msg);
}

// Several cases break more than one setting at once; the error that comes back shows which check
// runs first: account name, proxy, key, then worker count. The environment is cleared so that a
// login configured on the machine can't satisfy the case without credentials.
TEST(AzbsClient, ConstructorStepsInOrder) {
  ::unsetenv("AZURE_TENANT_ID");
  ::unsetenv("AZURE_CLIENT_ID");
  ::unsetenv("AZURE_CLIENT_SECRET");
  auto fake = std::make_shared<FakeSender>();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string error;  // empty: accepted
    // Expected worker count, compared only when the case is accepted.
    int workers = 0;
  } cases[] = {
      {"empty account first",
       [](Settings& s) {
         s.accountName = "";
         s.removeWorkers = 201;
         s.accountKey = "%";
       },
       "empty account name"},
      {"bad proxy before the key",
       [](Settings& s) {
         s.proxyUrl = "http://[::1";
         s.accountKey = "%";
       },
       "parse"},
      {"key before workers",
       [](Settings& s) {
         s.accountKey = "not base64!";
         s.removeWorkers = 201;
       },
       "illegal base64 data in account key"},
      {"sas beats a bad key",
       [](Settings& s) {
         // With a SAS token present the undecodable key is no error. The worker count is left at 0
         // and so becomes 10.
         s.sasToken = "sv=x&sig=y";
         s.accountKey = "%";
       },
       "", 10},
      {"no credential at all", [](Settings& s) { s.accountKey = ""; },
       "no azure credential: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET must be set"},
      {"201 workers", [](Settings& s) { s.removeWorkers = 201; },
       "requested number of remove workers exceeded maximum (200)"},
      {"200 workers", [](Settings& s) { s.removeWorkers = 200; }, "", 200},
      {"1 worker", [](Settings& s) { s.removeWorkers = 1; }, "", 1},
      {"0 workers", [](Settings& s) { s.removeWorkers = 0; }, "", 10},
      {"-1 workers", [](Settings& s) { s.removeWorkers = -1; }, "", 10},
      {"not a web URL", [](Settings& s) { s.serviceUrl = "ftp://host/x?sig=secret"; },
       "invalid service URL \"ftp://host/x\""},
  };
  for (const auto& c : cases) {
    Settings s = settings(fake);
    c.change(s);
    auto r = NewAzureBSClient(std::move(s));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ((*r)->removeWorkers(), c.workers) << c.name;
      // All nine counters are reported from the start, before any operation has run.
      EXPECT_EQ(stats(**r).size(), 9u);
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, so "parse" matches whatever detail the URL parser adds.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
  }
  Settings def = settings(fake);
  def.serviceUrl = "";
  EXPECT_EQ(NewAzureBSClient(std::move(def)).value()->serviceUrl(),
            "https://acct.blob.core.windows.net/");
  // Construction alone must not send a request, whether it succeeds or fails.
  EXPECT_EQ(fake->seen().size(), 0u);
}

// Run with and without a trailing slash on the service URL; both must give the same request URLs,
// with no doubled or lost slash.
TEST(AzbsClient, SasGoesOnTheUrlVerbatimWithoutAuthorization) {
  for (const char* url : {"http://127.0.0.1:1/acct", "http://127.0.0.1:1/acct/"}) {
    auto fake = std::make_shared<FakeSender>();
    Settings s = settings(fake);
    s.serviceUrl = url;
    // The signature is already percent-encoded. Encoding it again would turn %2B into %252B and
    // change the signature, so the token is expected unchanged, ahead of the list parameters.
    s.sasToken = "sv=2019-12-12&sig=a%2Bb%3D";
    auto c = NewAzureBSClient(std::move(s)).value();
    StringReader r("12345");
    // In the key, the slash stays a path separator while the space becomes %20 and the plus %2B.
    ASSERT_TRUE(c->Put(Context(), "c", "dir/a b+c", 5, &r, nullptr));
    auto q = c->List(Context(), "c", "p+q", false, true);
    // Draining to the end of the channel makes sure the list request has been sent before seen()
    // is read.
    while (q->recv()) {
    }
    const auto seen = fake->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].url, "http://127.0.0.1:1/acct/c/dir/a%20b%2Bc?sv=2019-12-12&sig=a%2Bb%3D");
    EXPECT_EQ(seen[1].url,
              "http://127.0.0.1:1/acct/"
              "c?sv=2019-12-12&sig=a%2Bb%3D&restype=container&comp=list&prefix=p%2Bq"
              "&delimiter=%2F&include=metadata");
    // The settings still hold a valid account key, so this also shows that the token takes
    // precedence over Shared Key signing.
    for (const auto& x : seen) EXPECT_FALSE(x.header("Authorization")) << x.url;
  }
}

TEST(AzbsClient, PutSendsOneBlockBlobWithItsHeaders) {
  auto fake = std::make_shared<FakeSender>();
  auto c = NewAzureBSClient(settings(fake)).value();
  // Covers three metadata rules: an empty value is still sent as a header, a name starting with a
  // digit gets an underscore in front ("1_channel" becomes "_1_channel"), and upper case is kept.
  const PutObjectOptions o{"", {{"stoptime", ""}, {"1_channel", "video"}, {"StartTime", "1"}}};
  StringReader r("payload");
  // Announces 99 bytes while the reader holds 7; the body must be the 7 that were read.
  ASSERT_TRUE(c->Put(Context(), "c", "k", 99, &r, &o));
  const auto seen = fake->seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& p = seen[0];
  EXPECT_EQ(p.method, "PUT");
  EXPECT_EQ(p.url, "http://127.0.0.1:1/acct/c/k");
  EXPECT_EQ(p.body, "payload");
  EXPECT_EQ(p.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(p.header("x-ms-blob-content-type"), "application/octet-stream");
  EXPECT_EQ(p.header("x-ms-meta-stoptime"), "");
  EXPECT_EQ(p.header("x-ms-meta-_1_channel"), "video");
  EXPECT_EQ(p.header("x-ms-meta-StartTime"), "1");
  EXPECT_EQ(p.header("x-ms-version"), "2021-08-06");
  EXPECT_TRUE(p.header("x-ms-date")->ends_with(" GMT"));
  EXPECT_TRUE(p.header("Authorization")->starts_with("SharedKey acct:"));
}

// A reader that hands out at most `step` bytes per call.
class DribbleReader final : public Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  DribbleReader(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  // Gives the smallest of the buffer, the step and what is left; once the text is used up that is
  // 0, which marks the end.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_, pos_ = 0;
};

// The announced size is at most a hint: zero, negative, too small and four times too large must
// all send exactly what the reader yields, also when it arrives in short reads.
TEST(AzbsClient, PutSendsTheWholeDataWhateverSizeIsAnnounced) {
  std::string big(200 * 1024 + 7, '\0');
  // As 7 is odd, the pattern repeats only every 256 bytes, so data shifted by any other distance
  // fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    std::int64_t announced;
    std::size_t length, step;
  } cases[] = {{0, 0, 1},
               {-5, 3, 1},
               {0, big.size(), 4096},
               {10, big.size(), 100000},
               {static_cast<std::int64_t>(big.size()), big.size(), 65536},
               {static_cast<std::int64_t>(big.size()) * 4, big.size(), 999},
               {1, 1, 1}};
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeSender>();
    auto client = NewAzureBSClient(settings(fake)).value();
    DribbleReader r(std::string_view(big).substr(0, c.length), c.step);
    ASSERT_TRUE(client->Put(Context(), "c", "k", c.announced, &r, nullptr));
    // Even the largest body, 204807 bytes, is far below the default singlePutLimit of 5000 MiB, so
    // one request carries it whole.
    ASSERT_EQ(fake->seen().size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the case and not 200 KB of binary data.
    EXPECT_TRUE(fake->seen()[0].body == big.substr(0, c.length)) << c.announced << " " << c.length;
  }
}

class FailingReader final : public Reader {
 public:
  base::Result<std::size_t> Read(std::span<char>) override { return base::fail("disk gone"); }
};

// Runs the same calls against a server that answers and one that returns 500 throughout. Both runs
// expect the same map, so a counter moves for the attempt, not for its success.
TEST(AzbsClient, CountersMoveAsEachOperationSays) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing server" : "answering server");
    auto fake = std::make_shared<FakeSender>([fail](const Seen& s) -> base::Result<http::Response> {
      if (fail) return answer(500, errorXml("InternalError", "boom"));
      if (s.url.find("comp=list") != std::string::npos) return answer(200, "<EnumerationResults/>");
      return done(s);
    });
    auto c = NewAzureBSClient(settings(fake)).value();
    const Context ctx;
    EXPECT_EQ(c->BucketExists(ctx, "b").has_value(), !fail);
    EXPECT_EQ(c->CreateBucket(ctx, "b").has_value(), !fail);
    EXPECT_EQ(c->RemoveBucket(ctx, "b").has_value(), !fail);
    // Expected to succeed in both runs, and none of the expected counters belongs to it.
    EXPECT_TRUE(c->Copy(ctx, "b", "x", "y"));
    EXPECT_EQ(c->Get(ctx, "b", "k").has_value(), !fail);
    EXPECT_EQ(c->Stat(ctx, "b", "k").has_value(), !fail);
    EXPECT_FALSE(c->SqlQuery(ctx, "b", "k", {}));  // an empty answer is no container either way
    auto lq = c->List(ctx, "b", "", true, false);
    while (lq->recv()) {
    }
    StringReader r("x");
    EXPECT_EQ(c->Put(ctx, "b", "k", 1, &r, nullptr).has_value(), !fail);
    // Of the three Put calls only one is counted: PutBlob stays at 1 although a null reader and a
    // failing read follow.
    EXPECT_FALSE(c->Put(ctx, "b", "k", 1, nullptr, nullptr));
    FailingReader bad;
    // The reader's error comes back as it is, without the "PutBlob: " prefix that server errors
    // get.
    EXPECT_EQ(c->Put(ctx, "b", "k", 1, &bad, nullptr).error().text(), "disk gone");
    // Room for all three keys, since they are sent before Remove starts anything that receives
    // them.
    auto keys = MakeChannel<std::string>(3);
    for (const char* k : {"1", "2", "3"}) ASSERT_TRUE(keys->send(k));
    keys->close();
    auto errs = c->Remove(ctx, "b", keys);
    int n = 0;
    while (errs->recv()) ++n;
    // One error per failed key, and none for a deleted one.
    EXPECT_EQ(n, fail ? 3 : 0);
    // DeleteBlob counts keys, three here from a single Remove; the other entries count calls.
    const StringMap want{{"Azbs.ListContainers", "1"},   {"Azbs.CreateContainer", "1"},
                         {"Azbs.DeleteContainer", "1"},  {"Azbs.GetBlob", "1"},
                         {"Azbs.ListBlobs", "1"},        {"Azbs.PutBlob", "1"},
                         {"Azbs.DeleteBlob", "3"},       {"Azbs.QueryBlobContents", "1"},
                         {"Azbs.GetBlopProperties", "1"}};
    EXPECT_EQ(stats(*c), want);
    // Statistics adds to the map it is given: the nine counters join the existing entry to make
    // ten.
    StringMap prefixed{{"x", "y"}};
    c->Statistics(prefixed, "d1.");
    EXPECT_EQ(prefixed.begin()->first, "d1.Azbs.CreateContainer");
    EXPECT_EQ(prefixed.size(), 10u);
  }
}

// Three pages chained by markers: none, m1, m2, the last answered with 503. Results of the earlier
// pages must still arrive, followed by the error as the final item.
TEST(AzbsClient, ListingFollowsPagesUntilAFailure) {
  auto fake = std::make_shared<FakeSender>([](const Seen& s) -> base::Result<http::Response> {
    if (s.url.find("marker=m2") != std::string::npos)
      return answer(503, errorXml("ServerBusy", "try later"));
    if (s.url.find("marker=m1") != std::string::npos) {
      return answer(200,
                    "<EnumerationResults><Blobs><Blob><Name>a/y</Name></Blob></"
                    "Blobs><NextMarker>m2</NextMarker>"
                    "</EnumerationResults>");
    }
    return answer(200,
                  "<EnumerationResults><Blobs><BlobPrefix><Name>a/p/</Name></"
                  "BlobPrefix><Blob><Name>a/x</Name>"
                  "<Properties><Content-Length>3</Content-Length><Content-Type>t/x</Content-Type></"
                  "Properties>"
                  "<Metadata><Key>V</Key></Metadata></Blob></Blobs><NextMarker>m1</NextMarker></"
                  "EnumerationResults>");
  });
  auto c = NewAzureBSClient(settings(fake)).value();
  auto q = c->List(Context(), "c", "a/", false, true);
  std::vector<ListResult> got;
  while (auto r = q->recv()) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 4u);
  // The blob comes before the prefix although the XML lists them the other way round, and the
  // metadata name "Key" arrives in lower case.
  EXPECT_EQ(got[0].Info, (ObjectInfo{"a/x", 3, "t/x", {{"key", "V"}}}));
  EXPECT_EQ(got[1].Info, (ObjectInfo{"a/p/", 0, "", {}}));
  EXPECT_EQ(got[2].Info.Key, "a/y");
  ASSERT_TRUE(got[3].Err);
  EXPECT_EQ(got[3].Err->text(), "ListBlobs: 503 ServerBusy: try later");
  EXPECT_EQ(got[3].Info, ObjectInfo{});
  // Three requests went out, but the counter tells calls, not pages.
  EXPECT_EQ(stats(*c)["Azbs.ListBlobs"], "1");
}

TEST(AzbsClient, BucketExistsReadsEveryPageAndMatchesExactly) {
  // Makes a two-page container list, "abc1" then "abc", whose second page can be made to fail.
  auto pages = [](bool failSecond) {
    return std::make_shared<FakeSender>([failSecond](
                                            const Seen& s) -> base::Result<http::Response> {
      if (s.url.find("marker=next") == std::string::npos) {
        return answer(
            200,
            "<EnumerationResults><Containers><Container><Name>abc1</Name></Container></Containers>"
            "<NextMarker>next</NextMarker></EnumerationResults>");
      }
      if (failSecond) return base::fail("GET \"http://127.0.0.1:1/acct\": connection refused");
      return answer(
          200,
          "<EnumerationResults><Containers><Container><Name>abc</Name></Container></Containers>"
          "<NextMarker/></EnumerationResults>");
    });
  };
  auto ok = NewAzureBSClient(settings(pages(false))).value();
  EXPECT_TRUE(ok->BucketExists(Context(), "abc").value());
  // "ab" is the beginning of both listed names, so a prefix match would wrongly report it.
  EXPECT_FALSE(ok->BucketExists(Context(), "ab").value());
  auto broken = NewAzureBSClient(settings(pages(true))).value();
  auto r = broken->BucketExists(Context(), "abc1");  // found on page 1, but page 2 fails
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ListContainers: GET \"http://127.0.0.1:1/acct\": connection refused");
  EXPECT_EQ(stats(*broken)["Azbs.ListContainers"], "1");
}

// Covers no keys, fewer keys than workers, more keys than workers, and a single worker.
TEST(AzbsClient, RemoveWorkersShareTheKeys) {
  struct Case {
    int keys, workers;
  } cases[] = {{0, 3}, {1, 3}, {25, 3}, {5, 1}};
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeSender>([](const Seen&) { return answer(202); });
    Settings s = settings(fake);
    s.removeWorkers = c.workers;
    auto client = NewAzureBSClient(std::move(s)).value();
    auto keys = MakeChannel<std::string>(0);
    auto errs = client->Remove(Context(), "c", keys);
    EXPECT_EQ(errs->capacity(), 1u);
    // Sending every key before reading errs works only because each delete succeeds. With
    // failures, the one-slot error channel could fill, block the workers and leave this send
    // waiting forever.
    for (int i = 0; i < c.keys; ++i) ASSERT_TRUE(keys->send("k" + std::to_string(i)));
    keys->close();
    // The end of the error channel is the sign that the workers are finished; only then are the
    // recorded requests and the counter complete.
    EXPECT_EQ(errs->recv(), std::nullopt);
    std::set<std::string> urls;
    for (const auto& x : fake->seen()) {
      EXPECT_EQ(x.method, "DELETE");
      urls.insert(x.url);
    }
    // The set shows that each key was requested, and the counter below that none was counted
    // twice.
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(c.keys));
    EXPECT_EQ(stats(*client)["Azbs.DeleteBlob"], std::to_string(c.keys));
  }
}

TEST(AzbsClient, RemoveStopsDeletingOnceTheContextIsDone) {
  auto fake = std::make_shared<FakeSender>([](const Seen&) {
    // With an empty body, the error code comes from the header, and the text ends after it:
    // "DeleteBlob: 404 BlobNotFound".
    return answer(404, "", {{"x-ms-error-code", "BlobNotFound"}});
  });
  Settings s = settings(fake);
  s.removeWorkers = 3;
  auto client = NewAzureBSClient(std::move(s)).value();
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto keys = MakeChannel<std::string>(0);
  auto errs = client->Remove(ctx, "c", keys);
  // Feeding needs its own thread: keys has no buffer and errs holds one item, so this thread must
  // read errors while the keys are being sent.
  std::thread feed([&] {
    // All 12 sends must go through although deleting stops early: the remaining keys are still
    // received, or the feeder would hang and join never return.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(keys->send("k" + std::to_string(i)));
    keys->close();
  });
  int n = 0;
  while (auto e = errs->recv()) {
    EXPECT_EQ(e->text(), "DeleteBlob: 404 BlobNotFound");
    ++n;
  }
  feed.join();
  EXPECT_TRUE(keys->closed());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 3);  // each worker stops after its first failure
  // Only the failed deletes reached the sender; keys taken after that caused no request.
  EXPECT_EQ(static_cast<int>(fake->seen().size()), n);
  // Keys received without being deleted count too, so the total is 12 and not n.
  EXPECT_EQ(stats(*client)["Azbs.DeleteBlob"], "12");
}

// Checks both ways a secret can get into an error: echoed in a server's message (Put) and within
// the URL of a transport error (Stat).
TEST(AzbsClient, ErrorTextsCarryNoSecret) {
  const std::string sas = "sv=2019-12-12&se=2099&sig=c2lnbmF0dXJlLXZhbHVl%3D";
  auto fake = std::make_shared<FakeSender>([&](const Seen& s) -> base::Result<http::Response> {
    if (s.method == "PUT") {
      // A server (or proxy) that echoes the request in its message.
      return answer(
          403, errorXml("AuthenticationFailed", "bad " + s.url + " sig c2lnbmF0dXJlLXZhbHVl="));
    }
    return base::fail("GET \"" + s.url + "\": refused");
  });
  Settings st = settings(fake);
  st.sasToken = sas;
  auto c = NewAzureBSClient(std::move(st)).value();
  StringReader r("x");
  auto put = c->Put(Context(), "c", "k", 1, &r, nullptr);
  auto stat = c->Stat(Context(), "c", "k");
  for (const std::string& text : {put.error().text(), stat.error().text()}) {
    // The signature is searched for without its padding, so it is found whether the text has "="
    // or "%3D" after it.
    for (const std::string& secret :
         {sas, std::string("c2lnbmF0dXJlLXZhbHVl"), std::string(kKey)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The mask must be there, which shows that the secret was replaced and the text around it
    // kept.
    EXPECT_NE(text.find("*****"), std::string::npos) << text;
  }
  EXPECT_TRUE(put.error().text().starts_with("PutBlob: 403 AuthenticationFailed: bad "))
      << put.error().text();
}

}  // namespace
}  // namespace kelv::client::azure
