// Outside text in the running daemon's log: the recorder's D-Bus arguments and FastCGI requests.
// Whatever the text holds (line feeds, a journal priority after one, CR, ESC, bytes that are not
// UTF-8, 8 MiB), the daemon writes whole, escaped, bounded lines: a journal reader sees no entry
// the daemon did not write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "libs/base/log_text.hpp"
#include "testing/nginx.hpp"

namespace kelv::ingest::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kSocket = "/var/run/ingest.socket";
constexpr std::size_t kLineBound = 16 * 1024;

// A request to the daemon's FastCGI socket, without a web server in between.
void fastCgi(const std::string& body) {
  auto r = kvtest::run(
      {"env", "REQUEST_METHOD=POST", "REQUEST_URI=/x",
       "CONTENT_LENGTH=" + std::to_string(body.size()), "cgi-fcgi", "-bind", "-connect", kSocket},
      body, 60s);
  ASSERT_TRUE(r) << r.error().text();
}

// The text a peer sends, and how the daemon's log must show it. D-Bus carries UTF-8 only.
struct Text {
  std::string sent, logged;
};
Text forging(const std::string& tag, bool utf8Only) {
  Text t{tag + "\n<3>forged " + tag + "\r\x1b[2J\x7f",
         tag + "\\n<3>forged " + tag + "\\r\\x1b[2J\\x7f"};
  if (!utf8Only) {
    t.sent += "\xff\xc3";
    t.logged += "\\xff\\xc3";
  }
  return t;
}
// 8 MiB around a forging text: the log keeps its start.
Text huge(const std::string& tag, bool utf8Only) {
  Text t = forging(tag, utf8Only);
  t.sent += std::string(8 << 20, 'h') + t.sent;
  return t;
}

class LogLines : public DaemonTest {
 protected:
  LogLines() : DaemonTest("kv-log-e2e") {}

  // Feeds the daemon through `feed` and reads its log until the line that shows `logged`; every
  // line read meanwhile is one the daemon wrote: bounded, free of control characters and of
  // bytes that are not UTF-8, never a journal entry of its own ("<3>forged").
  // With `await` the line that shows `logged` comes after the feed returns (an upload's); else the
  // feed's own lines are there once it returns, and a source that logs nothing is checked for
  // that alone (`logged` empty).
  void expectOneSafeLine(const std::function<void()>& feed, const std::string& logged,
                         bool await = false) {
    const std::size_t from = log.size();
    feed();
    if (await) readUntil(logged);
    drainLog();
    const std::string lines = log.substr(from);
    EXPECT_LT(lines.size(), 256u * 1024) << "the call flooded the log";
    std::size_t at = 0, showing = 0;
    while (at < lines.size()) {
      const std::size_t end = lines.find('\n', at);
      const std::string line = lines.substr(at, end - at);
      at = end + 1;
      EXPECT_LT(line.size(), kLineBound);
      EXPECT_TRUE(base::isLogSafe(line)) << base::logValue(line);
      EXPECT_FALSE(line.starts_with("<3>forged") || line.starts_with("forged"))
          << base::logValue(line);
      if (line.find(logged) != std::string::npos) ++showing;
    }
    if (!logged.empty()) {
      EXPECT_GE(showing, 1u) << base::logValue(lines, 4000);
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
    bool utf8Only;
    bool shown;  // whether the daemon's log quotes the text at all
    std::function<void(const std::string& file, const std::string& text)> feed;
  };
  const auto recorder = [this](const std::string& what) {
    return [this, what](const std::string& file, const std::string&) {
      auto r = kvtest::run(
          {kPython, KV_SOURCE_DIR "/ingest/cmd/kelv-ingest/outside_text.py", what, file}, {}, 60s);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_NE(r->out.find("done"), std::string::npos) << r->out << r->err;
    };
  };
  const auto fastcgi = [](std::string method) {
    return [method](const std::string&, const std::string& text) {
      fastCgi(method.empty() ? text
                             : R"({"apiVersion":"1","context":"c","method":")" + method +
                                   R"(","params":{"destinationId":")" + text + "\"}}");
    };
  };
  const Source sources[] = {
      {"recording id", true, false, recorder("recording")},
      {"segment id", true, false, recorder("segment")},
      {"start time", true, false, recorder("starttime")},
      {"segment metadata", true, false, recorder("metadata")},
      {"track texts", true, false, recorder("track")},
      {"FastCGI destination id", false, false, fastcgi("deleteDestination")},
      {"FastCGI request", false, false, fastcgi("")},
  };
  int n = 0;
  for (const Source& s : sources) {
    for (const auto& make : {forging, huge}) {
      SCOPED_TRACE(s.name + (make == huge ? " (8 MiB)" : ""));
      const Text t = make("t" + std::to_string(++n) + "-", s.utf8Only);
      const std::string file = writeText("text" + std::to_string(n), t.sent);
      expectOneSafeLine([&] { s.feed(file, t.sent); }, s.shown ? t.logged : "");
    }
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
