#pragma once
// kelv-ingest as a child process for the end-to-end tests of the program: a private /run with a
// group file of its own (the FastCGI socket's fixed path), a private bus, the daemon's files in
// the test's temporary directory, and its log read line by line as it comes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelv/client/client.hpp"
#include "testing/device_namespace.hpp"
#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::cmd {

// The fakes of the device services, python3-dbus scripts for kPython.
using kvtest::kPython;
inline const std::string kFakes = std::string(KV_SOURCE_DIR) + "/testing/fakes/";

class DaemonTest : public ::testing::Test {
 protected:
  explicit DaemonTest(std::string_view dirPrefix = "kv-test") : dir(dirPrefix) {}

  void SetUp() override {
    auto ns = kvtest::EnterDeviceNamespace();
    ASSERT_TRUE(ns) << ns.error().text();
    www = ns->wwwGid;
    auto b = kvtest::PrivateBus::start();
    ASSERT_TRUE(b) << b.error().text();
    bus = std::move(*b);
  }
  void TearDown() override {
    daemon.stop();
    bus.reset();
  }

  std::string destDir() const { return dir.path + "/dest"; }
  // The daemon's command line: the journal log format at debug level, its files in the test's
  // directory, then `extra`.
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{
        KV_INGEST,         "-log-format",       "1", "-log-level", "4", "-configDir", destDir(),
        "-proxyConfigDir", dir.path + "/proxy/"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Starts `argv` as the daemon (the one before is stopped).
  void spawn(const std::vector<std::string>& argv) {
    auto c = kvtest::Child::spawn(argv);
    ASSERT_TRUE(c) << c.error().text();
    daemon = std::move(*c);
  }
  // Starts the daemon and reads its log up to the line holding `until`; the lines read so far.
  std::string start(const std::vector<std::string>& extra,
                    const std::string& until = "Main DBus API registered at") {
    spawn(args(extra));
    return readUntil(until);
  }
  // Reads the daemon's log up to the line holding `until`, waiting at most `pause` for each line;
  // the lines read by this call. Every line read is kept in `log` too.
  std::string readUntil(const std::string& until,
                        std::chrono::milliseconds pause = std::chrono::seconds(30)) {
    std::string seen;
    for (;;) {
      auto line = daemon.readLine(pause);
      if (!line) {
        ADD_FAILURE() << "no line holding '" << until << "' after:\n" << log;
        return seen;
      }
      seen += *line + "\n";
      log += *line + "\n";
      if (line->find(until) != std::string::npos) return seen;
    }
  }
  // What the daemon logged meanwhile, into `log`.
  void drainLog() {
    while (auto line = daemon.readLine(std::chrono::milliseconds(300))) log += *line + "\n";
  }
  // Reads the daemon's log until `n` more uploads have succeeded: a chunk call returns once a
  // worker has taken the chunk, not once it is written.
  void awaitUploads(int n) {
    for (int done = 0; done < n;) {
      auto line = daemon.readLine(std::chrono::seconds(30));
      ASSERT_TRUE(line) << "after " << done << " uploads:\n" << log;
      log += *line + "\n";
      ASSERT_EQ(line->find(" - Lost "), std::string::npos) << *line;
      if (line->find("Successfully uploaded ") != std::string::npos) ++done;
    }
  }
  // Runs the daemon to its end.
  kvtest::RunResult runToEnd(const std::vector<std::string>& extra,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto r = kvtest::run(args(extra), {}, limit);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : kvtest::RunResult{};
  }
  // The program as a client of the running daemon (a sub-command).
  kvtest::RunResult client(const std::vector<std::string>& extra) {
    std::vector<std::string> a{KV_INGEST};
    a.insert(a.end(), extra.begin(), extra.end());
    auto r = kvtest::run(a);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : kvtest::RunResult{};
  }
  kvtest::TempDir dir;
  std::unique_ptr<kvtest::PrivateBus> bus;
  gid_t www = 0;  // the web server's group in the test's namespace
  kvtest::Child daemon;
  std::string log;  // every line read from the daemon
};

// Every object of a bucket with its metadata, as the store client lists it.
inline std::map<std::string, client::ObjectInfo> ListObjects(client::Client& store,
                                                             const std::string& bucket) {
  std::map<std::string, client::ObjectInfo> out;
  auto ch = store.List(client::Context(), bucket, "", true, true);
  for (;;) {
    std::optional<client::ListResult> item = ch->recv();
    if (!item) break;
    EXPECT_FALSE(item->Err) << item->Err->text();
    out[item->Info.Key] = item->Info;
  }
  return out;
}

}  // namespace kelv::ingest::cmd
