// Outside text in the running daemon's log: the recorder's D-Bus arguments, FastCGI requests, an
// object store's error answers, the token service's answers and the storage manager's. Whatever
// the text holds (line feeds, a journal priority after one, CR, ESC, bytes that are not UTF-8,
// 8 MiB), the daemon writes whole, escaped, bounded lines: a journal reader sees no entry the
// daemon did not write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "ingest/internal/httpingest/fcgi_server.hpp"
#include "ingest/pkg/ingest/auth/quarn_peers_testing.hpp"
#include "libs/base/log_text.hpp"
#include "testing/azurite.hpp"
#include "testing/nginx.hpp"

namespace kelv::ingest::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kSocket = httpingest::kCgiEndpoint;
constexpr std::size_t kLineBound = 16 * 1024;

// A request to the daemon's FastCGI socket, without a web server in between; its answer.
std::string fastCgi(const std::string& body) {
  auto r = kvtest::run(
      {"env", "REQUEST_METHOD=POST", std::string("REQUEST_URI=") + httpingest::kCgiRoute,
       "CONTENT_LENGTH=" + std::to_string(body.size()), "cgi-fcgi", "-bind", "-connect", kSocket},
      body, 60s);
  EXPECT_TRUE(r) << r.error().text();
  return r ? r->out : "";
}

// The text a peer sends, and how the daemon's log must show it. D-Bus and JSON carry UTF-8 only,
// so bytes that are not UTF-8 come only from a peer whose answer is bytes (`bytes`).
struct Text {
  std::string sent, logged;
};
Text forging(const std::string& tag, bool bytes) {
  Text t{tag + "\n<3>forged " + tag + "\r\x1b[2J\x7f",
         tag + "\\n<3>forged " + tag + "\\r\\x1b[2J\\x7f"};
  if (bytes) {
    t.sent += "\xff\xc3(";
    t.logged += "\\xff\\xc3(";
  }
  return t;
}
// 8 MiB around a forging text: the log keeps its start and says how long the value was.
Text huge(const std::string& tag, bool bytes) {
  Text t = forging(tag, bytes);
  t.sent += std::string(8 << 20, 'h') + t.sent;
  return t;
}

class LogLines : public DaemonTest {
 protected:
  LogLines() : DaemonTest("kv-log-e2e") {}

  // Feeds the daemon through `feed` and reads the lines it logged meanwhile: each is one the
  // daemon wrote (bounded, free of control characters and of bytes that are not UTF-8, never a
  // journal entry of its own, "<3>forged"), and `calls` of them show `logged`, the text as
  // escaped: one line per log call that quotes it. A text longer than a line is said to be cut,
  // with its length. A source that logs nothing is checked for the rest alone (`logged` empty).
  void expectSafeLines(const std::function<void()>& feed, const std::string& logged,
                       std::size_t sentSize, int calls) {
    const std::size_t from = log.size();
    feed();
    drainLog();
    expectSafeLines(log.substr(from), logged, sentSize, calls);
  }
  void expectSafeLines(const std::string& lines, const std::string& logged, std::size_t sentSize,
                       int calls) {
    EXPECT_LT(lines.size(), 256u * 1024) << "the call flooded the log";
    std::size_t at = 0;
    std::string showing;  // the lines that show the text
    while (at < lines.size()) {
      const std::size_t end = lines.find('\n', at);
      const std::string line = lines.substr(at, end - at);
      at = end + 1;
      EXPECT_LT(line.size(), kLineBound);
      // The only control character of our own format texts is a tab.
      std::string unquoted = line;
      std::erase(unquoted, '\t');
      EXPECT_TRUE(base::isLogSafe(unquoted)) << base::logValue(line);
      EXPECT_FALSE(line.starts_with("<3>forged") || line.starts_with("forged"))
          << base::logValue(line);
      if (logged.empty() || line.find(logged) == std::string::npos) continue;
      showing += line.substr(0, 300) + "\n";  // enough to tell which one
      if (sentSize > kLineBound) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\.\.\.h*t\d+-.* \((\d+) bytes\))")))
            << base::logValue(line, 4000);
        EXPECT_GE(std::stoull(m[1]), sentSize);
      }
    }
    if (!logged.empty()) {
      EXPECT_EQ(std::count(showing.begin(), showing.end(), '\n'), calls)
          << base::logValue(showing.empty() ? lines : showing, 4000);
    }
  }

  std::string writeText(const std::string& name, const std::string& text) const {
    const std::string path = dir.path + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  struct Source {
    std::string name;
    // How many log calls quote the text, and how many the 8 MiB text.
    int calls, hugeCalls;
    // Whether the text may hold bytes that are not UTF-8 (the peer's answer is bytes).
    bool bytes;
    std::function<void(const std::string& file, const std::string& text)> feed;
  };
  // Feeds each source a forging text and an 8 MiB one, each in a file of its own ("text<n>", the
  // text tagged "t<n>-").
  void feedEach(std::span<const Source> sources) {
    int n = 0;
    for (const Source& s : sources) {
      for (const auto& make : {forging, huge}) {
        SCOPED_TRACE(s.name + (make == huge ? " (8 MiB)" : ""));
        const Text t = make("t" + std::to_string(++n) + "-", s.bytes);
        const std::string file = writeText("text" + std::to_string(n), t.sent);
        const int calls = make == huge ? s.hugeCalls : s.calls;
        expectSafeLines([&] { s.feed(file, t.sent); }, calls > 0 ? t.logged : "", t.sent.size(),
                        calls);
      }
    }
  }

  // The text of the file in the recorder's argument named by `what` (see outside_text.py), for a
  // recording of the default destination or of `destination`.
  static std::function<void(const std::string&, const std::string&)> recorder(
      const std::string& what, const std::string& destination = "") {
    return [what, destination](const std::string& file, const std::string&) {
      std::vector<std::string> argv{
          kPython, std::string(KV_SOURCE_DIR) + "/ingest/cmd/kelv-ingest/outside_text.py", what,
          file, std::filesystem::path(file).filename().string()};
      if (!destination.empty()) argv.push_back(destination);
      auto r = kvtest::run(argv, {}, kRecorderLimit);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_NE(r->out.find("done"), std::string::npos) << r->out << r->err;
      if (what == "chunk") {
        EXPECT_EQ(r->out.find("refused"), std::string::npos) << r->out;
      }
    };
  }
  // A call of the recorder may wait for its destination: a renewal holds it while the daemon
  // reads a token reply of 16 MiB, which takes long in a build with sanitizers.
  static constexpr auto kRecorderLimit = std::chrono::minutes(5);
};

TEST_F(LogLines, RecorderArgumentsAndFastCgiRequestsWriteOneEscapedBoundedLineEach) {
  std::filesystem::create_directories(dir.path + "/root/buckets/b");
  start({"-destination", "file", "-rootdir", dir.path + "/root", "-bucketname", "b",
         "-destinationid", "D"});
  ASSERT_TRUE(kvtest::AwaitUnixListening(kSocket)) << log;

  // The text in a JSON request (which is UTF-8 only): an unknown method's name, or the id of a
  // destination to delete that does not exist.
  const auto fastcgi = [](bool inMethod) {
    return [inMethod](const std::string&, const std::string& text) {
      nlohmann::json request{{"apiVersion", "1"}, {"context", "c"}};
      if (inMethod) {
        request["method"] = text;
      } else {
        request["method"] = "deleteDestination";
        request["params"] = {{"id", text}};
      }
      fastCgi(request.dump());
    };
  };
  // A recording id with a control character and track texts the store cannot hold are refused
  // before anything is logged, and the daemon never quotes a segment's metadata: for these the
  // log is only checked to hold nothing forged. The daemon logs that it cannot register a
  // segment under an 8 MiB id.
  const Source sources[] = {
      {"recording id", 0, 0, false, recorder("recording")},
      {"segment id", 1, 2, false, recorder("segment")},
      {"start time", 1, 1, false, recorder("starttime")},
      {"segment metadata", 0, 0, false, recorder("metadata")},
      {"track texts", 0, 0, false, recorder("track")},
      {"FastCGI destination id", 2, 2, false, fastcgi(false)},
      {"FastCGI method", 1, 1, false, fastcgi(true)},
  };
  feedEach(sources);
}

TEST_F(LogLines, StoreTokenServiceAndCertificateSetAnswersWriteOneEscapedBoundedLineEach) {
  // The certificate-set service and the token service; the daemon is on their bus.
  auto quarn = ingest::testing::QuarnPeers::Start();
  ASSERT_TRUE(quarn) << quarn.error().text();
  const ingest::testing::QuarnPeers& peers = **quarn;
  // An object store that answers the upload of a chunk of the track "errtext" with an error whose
  // code and message are the text in `errorText`.
  const std::string errorText = dir.path + "/error-text";
  auto store = kvtest::Child::spawn(
      {kPython, std::string(KV_SOURCE_DIR) + "/libs/kelv/client/http/test_peer.py", errorText});
  ASSERT_TRUE(store) << store.error().text();
  auto port = store->readLine(60s);
  ASSERT_TRUE(port && port->starts_with("port ")) << (port ? *port : port.error().text());
  const std::string storeOrigin = "http://127.0.0.1:" + port->substr(5);

  std::filesystem::create_directories(dir.path + "/root/buckets/b");
  start({"-destination", "file", "-rootdir", dir.path + "/root", "-bucketname", "b",
         "-destinationid", "D"});
  ASSERT_TRUE(kvtest::AwaitUnixListening(kSocket)) << log;
  const auto request = [](const std::string& method, const nlohmann::json& params) {
    return nlohmann::json{
        {"apiVersion", "1"}, {"context", "c"}, {"method", method}, {"params", params}}
        .dump();
  };
  const std::string created = fastCgi(
      request("createAzureWithAzuriteAuthDestination", {{"id", "store"},
                                                        {"accountName", "kvlogacct"},
                                                        {"accountKey", kvtest::RandomAccountKey()},
                                                        {"containerName", "rec"},
                                                        {"url", storeOrigin}}));
  ASSERT_NE(created.find("Status: 200"), std::string::npos) << created << log;

  // The store's error answer to the upload of one chunk: the daemon logs the lost chunk with it.
  // (The recording's other objects are lost as well, to a 404 that quotes nothing.)
  const auto storeError = [&](const std::string& file, const std::string& text) {
    std::ofstream(errorText, std::ios::binary) << text;
    recorder("chunk", "store")(file, text);
    EXPECT_NE(readUntil("/errtext/").find(" - Lost File "), std::string::npos);
  };
  // The token service's answer to the first renewal of a certificate destination of its own,
  // started by the upload of a chunk. As JSON: the text is the container and, with a "?" that no
  // host holds, the storage account, so that the client cannot be made and nothing is uploaded
  // anywhere; a later renewal would find no answer (404). Or the text as it is, which is no JSON.
  const auto token = [&](bool json) {
    return [&, json](const std::string& file, const std::string& text) {
      const std::string id = "q-" + std::filesystem::path(file).filename().string();
      const std::string reply = file + ".reply";
      std::ofstream(reply, std::ios::binary)
          << (json ? nlohmann::json{{"accountName", text + "?"},
                                    {"containerName", text},
                                    {"expires", "2099-01-01T00:00:00Z"},
                                    {"token", "sv=2020-10-02&sig=fake"},
                                    {"url", "https://unused"}}
                         .dump()
                   : text);
      const std::string answer =
          fastCgi(request("createAzureWithQuarnAuthDestination",
                          {{"id", id},
                           {"certificateId", "c-" + id},
                           {"sasTokenUri", peers.tokenOrigin + "/once?file=" + reply}}));
      EXPECT_NE(answer.find("Status: 200"), std::string::npos) << answer;
      recorder("chunk", id)(file, text);
      // The daemon logs nothing while it reads the reply.
      readUntil("Refreshing credentials in", kRecorderLimit);
      EXPECT_FALSE(std::filesystem::exists(reply)) << "the token service was not asked";
      // Removed, it renews no more.
      fastCgi(request("deleteDestination", {{"id", id}}));
    };
  };
  // The certificate-set service's error answer to the creation of a certificate destination's
  // set, which refuses the destination.
  const auto certificateSet = [&](const std::string& file, const std::string& text) {
    peers.setControl({{"create", "fail"}, {"createError", text}, {"path", peers.certDir}});
    const std::string id = "c-" + std::filesystem::path(file).filename().string();
    const std::string answer = fastCgi(
        request("createAzureWithQuarnAuthDestination",
                {{"id", id}, {"certificateId", id}, {"sasTokenUri", peers.tokenOrigin + "/403"}}));
    peers.setControl({{"create", "ok"}, {"path", peers.certDir}});
    EXPECT_EQ(answer.find("Status: 200"), std::string::npos) << answer;
  };
  // The store's error of 8 MiB is past the bound of a write's answer: the chunk is lost for that,
  // and the text is quoted nowhere.
  // A token reply's container and account are quoted in the renewal's lines, the account once
  // more in the error that the client cannot be made for it; a reply that is no JSON nowhere.
  // The certificate-set service's error is quoted where it comes and in the three errors that
  // wrap it on the way to the FastCGI answer.
  const Source sources[] = {
      {"object store's error", 1, 0, true, storeError},
      {"token service's reply", 3, 3, false, token(true)},
      {"token service's reply that is no JSON", 0, 0, true, token(false)},
      {"certificate-set service's error", 4, 4, false, certificateSet},
  };
  feedEach(sources);
}

// The storage manager is asked once, at the start: a daemon for each answer.
TEST_F(LogLines, StorageManagerAnswersWriteOneEscapedBoundedLineEach) {
  std::filesystem::create_directories(dir.path + "/mnt/kelv/buckets/quarn");
  std::filesystem::create_directories(dir.path + "/mnt/kelv/work");
  struct Source {
    std::string name, option, prefix;
    int calls;
  };
  // The disk id names the default destination. The mount point is never quoted: the daemon
  // waits for the directories below it, which nobody makes here. An error answer to every
  // attempt ends the start, quoted where it is reported and in the start's last line.
  const Source sources[] = {
      {"disk id", "--disk-id-file", "", 1},
      {"mount point", "--mount-file", dir.path + "/", 0},
      {"error", "--error-file", "", 2},
  };
  int n = 0;
  for (const Source& s : sources) {
    const std::string file = dir.path + "/answer";
    auto manager = kvtest::Child::spawn(
        {kPython, kFakes + "storage_manager.py", "--mount", dir.path + "/mnt", s.option, file});
    ASSERT_TRUE(manager) << manager.error().text();
    auto ready = manager->readLine(60s);
    ASSERT_TRUE(ready && *ready == "ready") << (ready ? *ready : ready.error().text());
    for (const auto& make : {forging, huge}) {
      SCOPED_TRACE(s.name + (make == huge ? " (8 MiB)" : ""));
      const Text t = make("t" + std::to_string(++n) + "-", false);
      std::ofstream(file, std::ios::binary) << s.prefix + t.sent;
      // Up, waiting for the disk's directories, or ended.
      spawn(args({"-localdisks"}));
      for (auto until = std::chrono::steady_clock::now() + 120s;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        auto line = daemon.readLine(std::max(left, std::chrono::milliseconds(1)));
        if (!line || line->find("Main DBus API registered at") != std::string::npos ||
            line->find("Waiting for kelv manager") != std::string::npos)
          break;
      }
      daemon.stop();
      expectSafeLines(daemon.out(), s.calls > 0 ? t.logged : "", t.sent.size(), s.calls);
    }
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
