// The destination management of the running daemon, as the device uses it: nginx forwards the
// route to the daemon's FastCGI socket, curl is the client. Destinations created there are kept
// as files, come back after a restart, take a recording's chunks over D-Bus (into Azurite) and
// are deleted again; cgi-fcgi, a client without web server, shows the reply bytes as they leave
// the daemon. Each test runs in a private /run with a group file of its own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "ingest/pkg/ingest/auth/quarn_peers_testing.hpp"
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"
#include "libs/kelv/client/azure/azbs_client.hpp"
#include "testing/azurite.hpp"
#include "testing/nginx.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::cmd {
namespace {

namespace kc = kelv::client;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSocket = "/var/run/ingest.socket";
const std::string kRoute = "/quarn-cgi/record/recording_destination.cgi";
const std::string kAccount = "kvcgiacct";
const std::string kSasToken = "sv=2020-08-04&ss=b&sig=SASSECRET%2Bx";

using kvtest::slurp;

std::string request(const std::string& method, const std::string& params = "") {
  return R"({"apiVersion":"1","context":"ctx","method":")" + method + "\"" +
         (params.empty() ? "" : ",\"params\":" + params) + "}";
}

class Cgi : public DaemonTest {
 protected:
  Cgi() : DaemonTest("kv-cgi-e2e") {}
  void SetUp() override {
    DaemonTest::SetUp();
    // nginx's workers run as nobody: they reach the socket through the group alone.
    ::chmod(dir.path.c_str(), 0755);
  }
  void TearDown() override {
    daemon.stop();
    nginx.stop();
    bus.reset();
  }

  void startNginx() {
    const std::vector<std::string> params{"REQUEST_METHOD", "REQUEST_URI", "CONTENT_LENGTH"};
    auto n = kvtest::Nginx::Start(
        dir.path, {.main = "user nobody www;",
                   .locations = kvtest::FastcgiLocation("= " + kRoute, kSocket, params) + "\n    " +
                                kvtest::FastcgiLocation("/", kSocket, params)});
    ASSERT_TRUE(n) << n.error().text();
    nginx = std::move(*n);
  }

  // Starts the daemon and waits until its FastCGI socket listens.
  void startDaemon() {
    start({});
    ASSERT_TRUE(kvtest::AwaitUnixListening(kSocket)) << log;
  }

  // {"<status> <content type>", body} through nginx.
  std::pair<std::string, std::string> post(const std::string& body,
                                           const std::string& method = "POST",
                                           const std::string& path = kRoute) {
    auto r = kvtest::run({"curl", "-s", "-X", method, "--data-binary", "@-", "-w",
                          "\n%{http_code} %{content_type}", nginx.url(path)},
                         body);
    if (!r) return {"curl failed", r.error().text()};
    const auto cut = r->out.rfind('\n');
    return {r->out.substr(cut + 1), r->out.substr(0, cut)};
  }
  // The reply bytes of the daemon itself, through cgi-fcgi on the socket.
  std::string raw(const std::string& method, const std::string& uri, const std::string& body) {
    auto r = kvtest::run(
        {"env", "REQUEST_METHOD=" + method, "REQUEST_URI=" + uri,
         "CONTENT_LENGTH=" + std::to_string(body.size()), "cgi-fcgi", "-bind", "-connect", kSocket},
        body);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->out : "";
  }
  // The daemon's whole log so far holds none of `secrets`.
  void expectNoSecret(const std::vector<std::string>& secrets) {
    drainLog();
    for (const auto& secret : secrets)
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  kvtest::Nginx nginx;
};

// A connection to the daemon's socket that the test holds open.
struct UnixConnection {
  explicit UnixConnection(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UnixConnection() { ::close(fd); }
  int fd = -1;
  bool connected = false;
};

TEST_F(Cgi, DestinationsThroughTheWebServerOutliveARestartAndTakeARecording) {
  const std::string key = kvtest::RandomAccountKey();
  auto azurite = kvtest::Azurite::Start(kAccount, key);
  ASSERT_TRUE(azurite) << azurite.error().text();
  auto reader = kc::azure::NewAzureBSClient(kAccount, key, "", "", (*azurite)->url(), 0).value();
  ASSERT_TRUE(reader->CreateBucket(kc::Context(), "rec"));

  // A stale socket file from an earlier run does not stop the start.
  std::ofstream(kSocket) << "stale";
  startDaemon();
  struct stat st {};
  ASSERT_EQ(::stat(kSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, www);
  startNginx();

  const std::string azuriteParams =
      R"({"id":"az1","accountName":")" + kAccount + R"(","accountKey":")" + key +
      R"(","containerName":"rec","url":")" + (*azurite)->url() + R"("})";
  auto created = post(request("createAzureWithAzuriteAuthDestination", azuriteParams));
  EXPECT_EQ(created.first, "200 application/json; charset=UTF-8");
  EXPECT_EQ(
      created.second,
      R"({"apiVersion":"1","context":"ctx","data":{"id":"az1"},"method":"createAzureWithAzuriteAuthDestination"})"
      "\n");
  // The SAS kind always addresses the public cloud, so on loopback it is only kept and listed.
  auto sas = post(request("createAzureWithSasAuthDestination",
                          R"({"id":"sas1","accountName":"kvsas","containerName":"c","sasToken":")" +
                              kSasToken + R"("})"));
  EXPECT_EQ(sas.first, "200 application/json; charset=UTF-8") << sas.second;
  // A SAS client that cannot be made: refused, and the token appears nowhere.
  auto badSas =
      post(request("createAzureWithSasAuthDestination",
                   R"({"id":"sas2","accountName":"bad?name","containerName":"c","sasToken":")" +
                       kSasToken + R"("})"));
  EXPECT_EQ(badSas.first, "400 text/plain; charset=utf-8");
  EXPECT_EQ(badSas.second, "Bad request\n");

  const auto listed = [&] {
    auto l = post(request("listDestinations"));
    EXPECT_EQ(l.first, "200 application/json; charset=UTF-8");
    return json::parse(l.second, nullptr, false);
  };
  const json expected = json::parse(
      R"({"apiVersion":"1","context":"ctx","method":"listDestinations","data":{"destinations":[)"
      R"({"type":"AzureWithAzuriteAuthDestination","params":{"description":"","id":"az1","accountName":")" +
      kAccount + R"(","accountKey":"*****","containerName":"rec","url":")" + (*azurite)->url() +
      R"("}},{"type":"AzureWithSasAuthDestination","params":{"description":"","id":"sas1","accountName":"kvsas","containerName":"c","sasToken":"*****"}}]}})");
  auto sortedList = [](json j) {
    auto& d = j["data"]["destinations"];
    std::sort(d.begin(), d.end(),
              [](const json& a, const json& b) { return a["params"]["id"] < b["params"]["id"]; });
    return j;
  };
  EXPECT_EQ(sortedList(listed()), expected);

  // Kept as files, one per destination, readable by the owner alone.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(destDir())) {
    files.push_back(e.path().filename());
    struct stat fst {};
    ASSERT_EQ(::stat(e.path().c_str(), &fst), 0);
    EXPECT_EQ(fst.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_EQ(files.size(), 2u);

  // A restart loads them again; the socket file left behind is replaced.
  EXPECT_EQ(daemon.stop(), 0);
  startDaemon();
  EXPECT_EQ(sortedList(listed()), expected);
  auto dests = client({"GetDestinations"});
  EXPECT_EQ(dests.status, 0);
  EXPECT_NE(dests.out.find("\"az1\"\n"), std::string::npos) << dests.out;
  EXPECT_NE(dests.out.find("\"sas1\"\n"), std::string::npos) << dests.out;

  // A recording for the loaded destination lands in Azurite.
  kvtest::TempDir work;
  auto rec = kvtest::run({kPython, kFakes + "recorder.py", "--workdir", work.path, "--recording",
                          "cam/r1", "--destination", "az1"},
                         {}, 60s);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->status, 0) << rec->out << rec->err;
  const json sent = json::parse(rec->out.substr(rec->out.rfind('[', rec->out.size() - 1)));
  awaitUploads(static_cast<int>(sent.size()) + 1 + 2);  // chunks, attributes, index twice
  auto objects = ListObjects(*reader, "rec");
  EXPECT_EQ(objects.size(), sent.size() + 2);
  for (const auto& c : sent) {
    std::string key;
    const std::string tail = "/" + std::string(c["track"]) + "/";
    for (const auto& [k, info] : objects) {
      if (k.find("/cam/r1/") != std::string::npos && k.find(tail) != std::string::npos &&
          info.Size == c["size"].get<std::int64_t>() && info.Metadata.contains("starttime")) {
        auto body = reader->Get(kc::Context(), "rec", k);
        ASSERT_TRUE(body);
        if (*kc::ReadAll(**body) == std::string(c["body"])) key = k;
        (void)(*body)->Close();
      }
    }
    EXPECT_FALSE(key.empty()) << c.dump();
  }

  // The proxy is stored, its password never shown; a refused one changes nothing.
  auto proxy = post(request("setProxy", R"({"url":"http://user:pw@127.0.0.1:3128"})"));
  EXPECT_EQ(
      proxy.second,
      R"({"apiVersion":"1","context":"ctx","data":{"url":"http://*****@127.0.0.1:3128"},"method":"setProxy"})"
      "\n");
  const std::string proxyFile = dir.path + "/proxy/proxy.config";
  EXPECT_EQ(slurp(proxyFile), R"({"url":"http://user:pw@127.0.0.1:3128"})");
  EXPECT_EQ(post(request("setProxy", R"({"url":"10.0.0.1:3128"})")).first.substr(0, 3), "400");
  EXPECT_EQ(slurp(proxyFile), R"({"url":"http://user:pw@127.0.0.1:3128"})");

  for (const std::string id : {"az1", "sas1"}) {
    auto gone = post(request("deleteDestination", R"({"id":")" + id + R"("})"));
    EXPECT_EQ(gone.second, R"({"apiVersion":"1","context":"ctx","data":{"id":")" + id +
                               R"("},"method":"deleteDestination"})"
                               "\n");
  }
  EXPECT_TRUE(fs::is_empty(destDir()));
  EXPECT_EQ(listed()["data"]["destinations"], json::array());

  drainLog();
  for (const std::string& secret : {key, std::string("SASSECRET"), std::string("pw@")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  EXPECT_EQ(daemon.stop(), 0);
}

// The bytes as they leave the daemon, without a web server between.
TEST_F(Cgi, ReplyBytesWithoutAWebServer) {
  startDaemon();
  const std::string list = request("listDestinations");
  EXPECT_EQ(
      raw("POST", kRoute, list),
      "Status: 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
      R"({"apiVersion":"1","context":"ctx","data":{"destinations":[]},"method":"listDestinations"})"
      "\n");
  const std::string bad =
      "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBad request\n";
  EXPECT_EQ(raw("GET", kRoute, ""), bad);
  EXPECT_EQ(raw("POST", kRoute + "?a=b", "{nope"), bad);
  EXPECT_EQ(raw("POST", kRoute, ""), bad);
  EXPECT_EQ(raw("POST", "/other", list).substr(0, 20), "Status: 404 Not Foun");
  drainLog();
  EXPECT_NE(log.find("<4>Could not extract params from body\n"), std::string::npos) << log;
  EXPECT_NE(log.find("<4>Could not unmarshal the json blob\n"), std::string::npos) << log;
  EXPECT_EQ(daemon.stop(), 0);
}

// Without the group "www" the endpoint cannot be set up: the daemon ends with 1 after its start.
TEST_F(Cgi, NoWebServerGroupEndsTheDaemon) {
  const std::string groups = dir.file("group", "root:x:0:\n");
  ASSERT_EQ(::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
  spawn({KV_INGEST, "-log-format", "1", "-configDir", destDir(), "-proxyConfigDir",
         dir.path + "/proxy/"});
  readUntil("<3>listen: ");
  EXPECT_NE(log.find("<6>Main DBus API registered at /com/quarn/kelv/ingest\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("<3>listen: group: unknown group www\n"), std::string::npos) << log;
  EXPECT_EQ(daemon.finish(), 1);  // it ends by itself; a SIGTERM now would race its exit
  EXPECT_FALSE(fs::exists(kSocket));
}

// What people type into a proxy field: a host and port, with user information, with "http:" but
// no "//". Each is an http proxy for the Azure clients, so the SAS destinations made under it work
// and come back after a restart; a text the clients could not use is refused and changes nothing.
// The password reaches no reply and no log line, and a request without params is logged whole,
// masked.
TEST_F(Cgi, ProxyTextsAsTypedWorkAndKeepTheirPasswordOut) {
  startDaemon();
  startNginx();
  const std::string proxyFile = dir.path + "/proxy/proxy.config";
  struct Typed {
    std::string text, shown;
  };
  const std::vector<Typed> typed{
      {"proxy.example:3128", "proxy.example:3128"},
      {"http:user:Pw0nlyLeak@127.0.0.1:3128", "http:*****@127.0.0.1:3128"},
      {"user:Pw0nlyLeak@proxy.example:3128", "*****@proxy.example:3128"},
  };
  for (std::size_t i = 0; i < typed.size(); ++i) {
    SCOPED_TRACE(typed[i].text);
    auto set = post(request("setProxy", json{{"url", typed[i].text}}.dump()));
    EXPECT_EQ(set.second, R"({"apiVersion":"1","context":"ctx","data":{"url":")" + typed[i].shown +
                              R"("},"method":"setProxy"})"
                              "\n");
    const std::string id = "sas" + std::to_string(i + 1);
    auto sas = post(request("createAzureWithSasAuthDestination",
                            R"({"id":")" + id +
                                R"(","accountName":"kvsas","containerName":"c","sasToken":")" +
                                kSasToken + R"("})"));
    EXPECT_EQ(sas.first, "200 application/json; charset=UTF-8") << sas.second;
  }
  // Accepted as a request target, but no client could use it: refused, the proxy kept.
  for (const std::string bad : {"http:127.0.0.1:3128", "/just/a/path", "user:Pw0nlyLeak@h:99999"}) {
    EXPECT_EQ(post(request("setProxy", json{{"url", bad}}.dump())).second, "Bad request\n") << bad;
  }
  EXPECT_EQ(slurp(proxyFile), R"({"url":"user:Pw0nlyLeak@proxy.example:3128"})");
  // Without a params object the request itself is logged, masked.
  EXPECT_EQ(post(request("setProxy", R"("user:Pw0nlyLeak@h:1")")).second, "Bad request\n");
  EXPECT_EQ(post(request("deleteDestination", R"(["x",{"sasToken":"SASSECRET"}])")).second,
            "Bad request\n");

  drainLog();
  EXPECT_EQ(daemon.stop(), 0);
  startDaemon();
  auto listed = post(request("listDestinations"));
  for (const std::string id : {"sas1", "sas2", "sas3"})
    EXPECT_NE(listed.second.find(R"("id":")" + id + "\""), std::string::npos) << listed.second;
  auto dests = client({"GetDestinations"});
  EXPECT_EQ(dests.status, 0);
  EXPECT_NE(dests.out.find("\"sas3\"\n"), std::string::npos) << dests.out;

  drainLog();
  EXPECT_NE(
      log.find(R"(<7>{"apiVersion":"1","context":"ctx","method":"setProxy","params":"*****@h:1"})"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          R"(<7>{"apiVersion":"1","context":"ctx","method":"deleteDestination","params":["x",{"sasToken":"*****"}]})"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("Can not create destination"), std::string::npos) << log;
  expectNoSecret({"Pw0nlyLeak", "SASSECRET"});
}

// A destination id with a NUL or another control character cannot go into the D-Bus listings:
// refused at creation, and a file holding one is skipped at the start with a warning, so the
// listing and the statistics keep answering everyone.
TEST_F(Cgi, ControlCharactersInADestinationIdAreRefused) {
  std::filesystem::create_directories(destDir());
  const std::string planted(std::string("old\0id", 6));
  std::ofstream(destDir() + "/" + EncodeDestinationFileName(planted)) << json{
      {"type", "AzureWithSasAuthDestination"},
      {"params",
       {{"id", planted},
        {"accountName", "kvsas"},
        {"containerName", "c"},
        {"sasToken", kSasToken}}}}.dump();
  startDaemon();
  startNginx();
  EXPECT_NE(log.find("<4>Can not create destination old\\x00id, "), std::string::npos) << log;
  for (const std::string& id : {std::string(R"(nul\u0000persist)"), std::string(R"(tab\tid)"),
                                std::string(R"(del\u007f)")}) {
    auto created = post(request("createAzureWithSasAuthDestination",
                                R"({"id":")" + id +
                                    R"(","accountName":"kvsas","containerName":"c","sasToken":")" +
                                    kSasToken + R"("})"));
    EXPECT_EQ(created.second, "Bad request\n") << id;
  }
  auto ok = post(request("createAzureWithSasAuthDestination",
                         R"({"id":"fine","accountName":"kvsas","containerName":"c","sasToken":")" +
                             kSasToken + R"("})"));
  EXPECT_EQ(ok.first, "200 application/json; charset=UTF-8") << ok.second;
  auto dests = client({"GetDestinations"});
  EXPECT_EQ(dests.status, 0) << dests.out << dests.err;
  EXPECT_NE(dests.out.find("\"fine\"\n"), std::string::npos) << dests.out;
  auto stats = client({"GetStatistics"});
  EXPECT_EQ(stats.status, 0) << stats.out << stats.err;
  // Only the planted file and the good one are kept.
  EXPECT_EQ(std::distance(fs::directory_iterator(destDir()), fs::directory_iterator()), 2);
  expectNoSecret({"SASSECRET"});
}

// A FIFO under a valid destination-file name is not read: the start goes on and says why.
TEST_F(Cgi, AFifoInTheDestinationDirectoryIsSkipped) {
  std::filesystem::create_directories(destDir());
  const std::string name = EncodeDestinationFileName("fifo1");
  ASSERT_EQ(::mkfifo((destDir() + "/" + name).c_str(), 0600), 0);
  startDaemon();
  EXPECT_NE(log.find("<4>Could not read " + name + ": not a regular file\n"), std::string::npos)
      << log;
  EXPECT_EQ(raw("POST", kRoute, request("listDestinations")).substr(0, 15), "Status: 200 OK\r");
  EXPECT_EQ(daemon.stop(), 0);
}

// Connections that send nothing, or stop inside a record header, do not hold up a request on
// another connection.
TEST_F(Cgi, AStalledConnectionHoldsUpOnlyItself) {
  startDaemon();
  std::vector<std::unique_ptr<UnixConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<UnixConnection>(kSocket));
    ASSERT_TRUE(stalled.back()->connected);
  }
  auto partial = std::make_unique<UnixConnection>(kSocket);
  ASSERT_TRUE(partial->connected);
  const char header[6] = {1, 1, 0, 1, 0, 8};  // six of the eight bytes of a record header
  ASSERT_EQ(::write(partial->fd, header, sizeof header), 6);
  stalled.push_back(std::move(partial));
  // Left waiting behind them, this would end at the run's limit.
  const std::string list = request("listDestinations");
  auto r = kvtest::run(
      {"env", "REQUEST_METHOD=POST", "REQUEST_URI=" + kRoute,
       "CONTENT_LENGTH=" + std::to_string(list.size()), "cgi-fcgi", "-bind", "-connect", kSocket},
      list, 120s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out.substr(0, 15), "Status: 200 OK\r");
  EXPECT_EQ(daemon.stop(), 0);
}

// While a certificate destination waits for its token service, the other requests go on: the
// listing answers before the token request ends.
TEST_F(Cgi, ASlowTokenServiceHoldsUpOnlyItsDestination) {
  auto peers = ingest::testing::QuarnPeers::Start();  // its bus becomes the daemon's
  ASSERT_TRUE(peers) << peers.error().text();
  auto& p = **peers;
  startDaemon();
  startNginx();
  const std::string release = dir.path + "/release";
  auto created =
      post(request("createAzureWithQuarnAuthDestination",
                   json{{"id", "cert1"},
                        {"certificateId", "c1"},
                        {"sasTokenUri", p.tokenOrigin + "/hold?ttl=3600&release=" + release}}
                       .dump()));
  EXPECT_EQ(created.first, "200 application/json; charset=UTF-8") << created.second;

  // A recording makes an upload worker ask for the first token.
  kvtest::TempDir work;
  auto recorder = kvtest::Child::spawn(
      {kPython, kFakes + "recorder.py", "--workdir", work.path, "--destination", "cert1"});
  ASSERT_TRUE(recorder) << recorder.error().text();
  const auto seen = [&](const std::string& text) {
    return p.slurp(p.requestsFile).find(text) != std::string::npos;
  };
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !seen("/hold?") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(seen("/hold?")) << log;

  auto listed = post(request("listDestinations"));
  EXPECT_EQ(listed.first, "200 application/json; charset=UTF-8");
  EXPECT_NE(listed.second.find(R"("id":"cert1")"), std::string::npos) << listed.second;
  EXPECT_NE(listed.second.find(R"("sasTokenUri":"*****")"), std::string::npos) << listed.second;
  std::ofstream(release) << "go";
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !seen("/hold released") && !seen("/hold abandoned") &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  // Abandoned: the listing waited until the token request gave up.
  EXPECT_TRUE(seen("/hold released")) << p.slurp(p.requestsFile);
  recorder->stop();
  EXPECT_EQ(daemon.stop(), 0);
  expectNoSecret({"sig=fake", "/hold?"});
}

}  // namespace
}  // namespace kelv::ingest::cmd
