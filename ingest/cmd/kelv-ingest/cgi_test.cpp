// The destination management of the running daemon, as the device uses it: nginx forwards the
// route to the daemon's FastCGI socket, curl is the client. Destinations created there are kept
// as files, come back after a restart, take a recording's chunks over D-Bus (into Azurite) and
// are deleted again; cgi-fcgi, a client without web server, shows the reply bytes as they leave
// the daemon. Each test runs in a private /run with a group file of its own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_fixture.hpp"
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
  kvtest::Nginx nginx;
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

}  // namespace
}  // namespace kelv::ingest::cmd
