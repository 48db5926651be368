// Outside text in the running daemon's log: the recorder's D-Bus arguments and FastCGI requests.
// Whatever the text holds (line feeds, a journal priority after one, CR, ESC, bytes that are not
// UTF-8, 8 MiB), the daemon writes whole, escaped, bounded lines: a journal reader sees no entry
// the daemon did not write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "ingest/internal/httpingest/fcgi_server.hpp"
#include "libs/base/log_text.hpp"
#include "testing/nginx.hpp"

namespace kelv::ingest::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kSocket = httpingest::kCgiEndpoint;
constexpr std::size_t kLineBound = 16 * 1024;

// A request to the daemon's FastCGI socket, without a web server in between.
void fastCgi(const std::string& body) {
  auto r = kvtest::run(
      {"env", "REQUEST_METHOD=POST", std::string("REQUEST_URI=") + httpingest::kCgiRoute,
       "CONTENT_LENGTH=" + std::to_string(body.size()), "cgi-fcgi", "-bind", "-connect", kSocket},
      body, 60s);
  ASSERT_TRUE(r) << r.error().text();
}

// The text a peer sends, and how the daemon's log must show it. D-Bus and JSON carry UTF-8 only,
// so bytes that are not UTF-8 cannot come this way (the logger's own test has them).
struct Text {
  std::string sent, logged;
};
Text forging(const std::string& tag) {
  return {tag + "\n<3>forged " + tag + "\r\x1b[2J\x7f",
          tag + "\\n<3>forged " + tag + "\\r\\x1b[2J\\x7f"};
}
// 8 MiB around a forging text: the log keeps its start and says how long the value was.
Text huge(const std::string& tag) {
  Text t = forging(tag);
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
    const std::string lines = log.substr(from);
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
};

TEST_F(LogLines, RecorderArgumentsAndFastCgiRequestsWriteOneEscapedBoundedLineEach) {
  std::filesystem::create_directories(dir.path + "/root/buckets/b");
  start({"-destination", "file", "-rootdir", dir.path + "/root", "-bucketname", "b",
         "-destinationid", "D"});
  ASSERT_TRUE(kvtest::AwaitUnixListening(kSocket)) << log;

  struct Source {
    std::string name;
    // How many log calls quote the text, and how many the 8 MiB text (the daemon logs that it
    // cannot register a segment under an id that long).
    int calls, hugeCalls;
    std::function<void(const std::string& file, const std::string& text)> feed;
  };
  const auto recorder = [](const std::string& what) {
    return [what](const std::string& file, const std::string&) {
      auto r = kvtest::run({kPython, KV_SOURCE_DIR "/ingest/cmd/kelv-ingest/outside_text.py", what,
                            file, std::filesystem::path(file).filename().string()},
                           {}, 60s);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_NE(r->out.find("done"), std::string::npos) << r->out << r->err;
    };
  };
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
  // log is only checked to hold nothing forged.
  const Source sources[] = {
      {"recording id", 0, 0, recorder("recording")},
      {"segment id", 1, 2, recorder("segment")},
      {"start time", 1, 1, recorder("starttime")},
      {"segment metadata", 0, 0, recorder("metadata")},
      {"track texts", 0, 0, recorder("track")},
      {"FastCGI destination id", 2, 2, fastcgi(false)},
      {"FastCGI method", 1, 1, fastcgi(true)},
  };
  int n = 0;
  for (const Source& s : sources) {
    for (const auto& make : {forging, huge}) {
      SCOPED_TRACE(s.name + (make == huge ? " (8 MiB)" : ""));
      const Text t = make("t" + std::to_string(++n) + "-");
      const std::string file = writeText("text" + std::to_string(n), t.sent);
      const int calls = make == huge ? s.hugeCalls : s.calls;
      expectSafeLines([&] { s.feed(file, t.sent); }, calls > 0 ? t.logged : "", t.sent.size(),
                      calls);
    }
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
