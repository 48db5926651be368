// The running daemon against an object store that answers its uploads wrongly or too much: a
// captive portal's page, 200 MiB at full speed, bursts that keep just above the floor rate under
// an endless announced length. Whatever the store answers, every object of the recordings ends
// as a lost chunk in the log (nothing is counted as stored without the store's proof), the
// recorder's calls are answered in time, and the daemon's memory stays bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "libs/dbus/dbus.hpp"
#include "testing/azurite.hpp"

namespace kelv::ingest::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kService = "com.quarn.kelv.ingest";
const std::string kServicePath = "/com/quarn/kelv/ingest";
// A call of the recorder waits at most until a worker takes its object: with every upload
// attempt bounded, far less than this.
constexpr auto kCallLimit = std::chrono::milliseconds(30s);

// The peak of the daemon's resident memory so far, in KiB (VmHWM).
long peakRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class StoreAnswers : public DaemonTest {
 protected:
  StoreAnswers() : DaemonTest("kv-store-answers") {}

  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // Bursts every half second: ten times the floor rate, so only the answer's bounds end them.
    auto p = kvtest::Child::spawn(
        {kPython, std::string(KV_SOURCE_DIR) + "/libs/kelv/client/http/test_peer.py"});
    ASSERT_TRUE(p) << p.error().text();
    peer = std::move(*p);
    auto line = peer.readLine(60s);
    ASSERT_TRUE(line && line->starts_with("port ")) << (line ? *line : line.error().text());
    port = line->substr(5);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    peer.stop();
  }

  // The daemon's default destination of `kind` on the peer, its bucket or container named after
  // the fault; no debug lines, so that its lost chunks are most of what it logs.
  void startDaemon(const std::string& kind, const std::string& bucket) {
    std::vector<std::string> extra{"-log-level", "3", "-destinationid", "D", "-bucketname", bucket};
    if (kind == "minio") {
      for (const char* a : {"-destination", "minio", "-accesskeyid", "AKIDFAULT",
                            "-secretaccesskey", "fault-peer-secret-key"})
        extra.emplace_back(a);
      extra.insert(extra.end(), {"-endpoint", "127.0.0.1:" + port});
    } else {
      for (const char* a : {"-destination", "azurite", "-azuriteAccountName", "acct"})
        extra.emplace_back(a);
      extra.insert(extra.end(), {"-azuriteAccountKey", kvtest::RandomAccountKey(), "-azuriteUrl",
                                 "http://127.0.0.1:" + port + "/acct"});
    }
    spawn(args(extra));
    readUntil("Main DBus API registered at");
    auto b = dbus::Connection::openAddress(bus->address());
    ASSERT_TRUE(b) << b.error().text();
    conn = *b;
  }

  template <class... A>
  base::Result<dbus::Reply> call(const std::string& path, const std::string& iface,
                                 const std::string& member, const A&... a) {
    return conn->call({kService, path, iface, member}, kCallLimit, a...);
  }

  // One recording as a recorder makes it: a segment of one track with one chunk, then its stop:
  // four objects (the slice's attributes and index, the chunk, the index again).
  void record(const std::string& id) {
    SCOPED_TRACE(id);
    auto rec = call(kServicePath, "com.quarn.kelv.ingest1", "CreateRecordingWithDestination",
                    std::string("D"), id, std::int32_t{24});
    ASSERT_TRUE(rec) << rec.error().text();
    const std::string recPath = rec->value<dbus::ObjectPath>().value().value;
    using Track = std::tuple<std::string, std::string, std::string, std::int64_t, bool,
                             std::map<std::string, std::string>>;
    const std::vector<Track> tracks{Track{"v", "1", "video/h264", 2000, true, {}}};
    auto seg = call(recPath, "com.quarn.kelv.ingest.recording1", "StartNewSegmentWithTracks",
                    std::string("s1"), std::string("20240131T100000.000Z"), std::string("cam"),
                    std::map<std::string, std::string>{}, tracks);
    ASSERT_TRUE(seg) << seg.error().text();
    const std::string segPath = seg->value<dbus::ObjectPath>().value().value;
    const std::string chunk = dir.path + "/chunk";
    std::ofstream(chunk, std::ios::binary) << std::string(3000, 'c');
    const std::string iface = "com.quarn.kelv.ingest.segment1";
    auto added = call(segPath, iface, "AddChunk", std::string("20240131T100000.000Z"),
                      std::string("20240131T100002.000Z"), std::string("v"), std::int32_t{1}, chunk,
                      std::string());
    ASSERT_TRUE(added) << added.error().text();
    auto stopped = call(segPath, iface, "StopSegment", std::string("20240131T100003.000Z"));
    ASSERT_TRUE(stopped) << stopped.error().text();
  }

  // Reads the log until `n` objects are lost; false when the daemon stays silent for `pause`.
  bool awaitLost(int n, std::chrono::milliseconds pause = 60s) {
    for (int lost = 0; lost < n;) {
      auto line = daemon.readLine(pause);
      if (!line) return false;
      log += *line + "\n";
      if (line->find(" - Lost File ") != std::string::npos) ++lost;
    }
    return true;
  }

  kvtest::Child peer;
  std::string port;
  std::shared_ptr<dbus::Connection> conn;
};

TEST_F(StoreAnswers, EveryObjectOfAStoreThatAnswersWronglyOrTooMuchIsLostInTime) {
  struct Case {
    const char* bucket;
    const char* reason;  // in every lost object's line
  };
  const Case cases[] = {
      {"portal", ""},  // S3: no ETag; Azure: 200 where 201 is due
      {"huge200", "response body larger than 65536 bytes"},
      {"burst40", "response body larger than 65536 bytes"},
  };
  for (const char* kind : {"minio", "azurite"}) {
    long floorKib = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.bucket);
      log.clear();
      startDaemon(kind, c.bucket);
      // Three recordings, one after the other: none of their calls waits for a held upload.
      for (const char* id : {"cam/r1", "cam/r2", "cam/r3"}) record(id);
      EXPECT_TRUE(awaitLost(12)) << log;
      drainLog();
      EXPECT_EQ(log.find("Successfully uploaded"), std::string::npos) << log;
      if (*c.reason != '\0') {
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
      }
      // Four uploads answered 200 MiB each at once: the daemon takes no more of an answer than
      // its bound. A portal's page is small: the peak beside it is the daemon's own (a sanitizer
      // build's is large).
      const long peak = peakRssKib(daemon.pid());
      EXPECT_GT(peak, 0);
      if (*c.reason == '\0') {
        floorKib = peak;
      } else {
        EXPECT_LT(peak, floorKib + 64 * 1024) << "peak RSS in KiB, beside " << floorKib;
      }
      conn.reset();
      daemon.stop();
    }
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
