// The chunk road of the running daemon under load and with odd input, on a private bus: a flood
// of descriptor calls under a small open-file limit, descriptors that are not regular files, one
// open file handed in many times, ids and metadata that the store cannot hold, a store whose work
// directory appears late, and a segment stopped after its destination was deleted. Every stored
// chunk is read back through the store client and compared byte for byte.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "libs/dbus/dbus.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"
#include "testing/nginx.hpp"

namespace kelv::ingest::cmd {
namespace {

namespace kc = kelv::client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kService = "com.quarn.kelv.ingest";
const std::string kServicePath = "/com/quarn/kelv/ingest";
const std::string kSegmentInterface = "com.quarn.kelv.ingest.segment1";
const std::string kSocket = "/var/run/ingest.socket";
constexpr auto kCallTimeout = std::chrono::milliseconds(300s);

using Track = std::tuple<std::string, std::string, std::string, std::int64_t, bool,
                         std::map<std::string, std::string>>;

// "20240131T10MMSS.mmmZ" for `ms` milliseconds after 10:00, and its seventeen digits.
std::string stamp(int ms) {
  return fmt::format("20240131T10{:02}{:02}.{:03}Z", ms / 60000, ms / 1000 % 60, ms % 1000);
}
std::string digits(int ms) {
  return fmt::format("2024013110{:02}{:02}{:03}", ms / 60000, ms / 1000 % 60, ms % 1000);
}

// What a descriptor call came back with.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string error;
};

class ChunkRoad : public DaemonTest {
 protected:
  ChunkRoad() : DaemonTest("kv-chunk-road") {}

  void SetUp() override {
    DaemonTest::SetUp();
    // Many descriptors travel from this process at once.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  void TearDown() override {
    stopDrain();
    if (conn) (void)conn->close();
    DaemonTest::TearDown();
    if (!mounted.empty()) (void)::umount2(mounted.c_str(), MNT_DETACH);
  }

  std::string root() const { return dir.path + "/root"; }
  std::string errFile() const { return dir.path + "/daemon.err"; }

  // The daemon with a file destination "D" on `root()`, its standard error in `errFile()`, its
  // log read on a thread of its own (so that a chatty daemon never waits for the test), under
  // the open-file limit `nofile` ("soft:hard") when given.
  void startDaemon(const std::string& nofile = "", std::vector<std::string> extra = {}) {
    fs::create_directories(root() + "/buckets/b");
    std::vector<std::string> argv;
    if (!nofile.empty()) argv = {"prlimit", "--nofile=" + nofile, "--"};
    std::vector<std::string> own{"-destination", "file", "-rootdir",       root(),
                                 "-bucketname",  "b",    "-destinationid", "D"};
    own.insert(own.end(), extra.begin(), extra.end());
    for (auto& a : args(own)) argv.push_back(a);
    auto c = kvtest::Child::spawn(argv, {.stderrFile = errFile()});
    ASSERT_TRUE(c) << c.error().text();
    daemon = std::move(*c);
    readUntil("Main DBus API registered at");
    startDrain();
    auto b = dbus::Connection::openAddress(bus->address());
    ASSERT_TRUE(b) << b.error().text();
    conn = *b;
  }

  void startDrain() {
    draining = true;
    drainer = std::thread([this] {
      while (draining) {
        auto line = daemon.readLine(200ms);
        if (!line) {
          if (line.error().text().find("end of") != std::string::npos) return;
          continue;
        }
        std::lock_guard lk(logMu);
        log += *line + "\n";
        logCv.notify_all();
      }
    });
  }
  void stopDrain() {
    draining = false;
    if (drainer.joinable()) drainer.join();
  }
  std::string logText() {
    std::lock_guard lk(logMu);
    return log;
  }
  // Waits until the log holds `n` lines with `what`.
  bool awaitLog(const std::string& what, std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(logMu);
    return logCv.wait_for(lk, limit, [&] { return count(log, what) >= n; });
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  template <class... A>
  base::Result<dbus::Reply> call(const std::string& path, const std::string& iface,
                                 const std::string& member, const A&... a) {
    return conn->call({kService, path, iface, member}, kCallTimeout, a...);
  }
  base::Result<std::string> createRecording(const std::string& id, const std::string& dest = "D") {
    auto r = call(kServicePath, "com.quarn.kelv.ingest1", "CreateRecordingWithDestination", dest,
                  id, std::int32_t{24});
    if (!r) return std::unexpected(r.error());
    auto p = r->value<dbus::ObjectPath>();
    if (!p) return std::unexpected(p.error());
    return p->value;
  }
  base::Result<std::string> startSegment(const std::string& recording, const std::string& id,
                                         const std::string& device = "cam",
                                         const std::map<std::string, std::string>& md = {},
                                         std::vector<Track> tracks = {}) {
    if (tracks.empty()) tracks.push_back(Track{"v", "1", "video/h264", 2000, true, {}});
    auto r = call(recording, "com.quarn.kelv.ingest.recording1", "StartNewSegmentWithTracks", id,
                  stamp(0), device, md, tracks);
    if (!r) return std::unexpected(r.error());
    auto p = r->value<dbus::ObjectPath>();
    if (!p) return std::unexpected(p.error());
    return p->value;
  }
  // A recording "rec" with one open segment; its path.
  std::string openSegment() {
    auto rec = createRecording("rec");
    EXPECT_TRUE(rec) << rec.error().text();
    if (!rec) return "";
    auto seg = startSegment(*rec, "s1");
    EXPECT_TRUE(seg) << seg.error().text();
    return seg ? *seg : "";
  }
  base::Result<dbus::Reply> addChunkFd(const std::string& segment, int ms, int fd) {
    return call(segment, kSegmentInterface, "AddChunkFd", stamp(ms), stamp(ms + 10),
                std::string("v"), std::int32_t{0}, dbus::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)),
                std::string());
  }
  // Sends AddChunkFd for every (time, descriptor) pair at once and waits for every answer.
  std::vector<Answer> flood(const std::string& segment, const std::vector<std::pair<int, int>>& c) {
    auto answers = std::make_shared<std::vector<Answer>>(c.size());
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto left = std::make_shared<std::size_t>(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
      auto sent = conn->callAsync(
          {kService, segment, kSegmentInterface, "AddChunkFd"}, kCallTimeout,
          [=](base::Result<dbus::Reply> r) {
            std::lock_guard lk(*mu);
            Answer& a = (*answers)[i];
            a.done = true;
            if (r) {
              auto v = r->value<bool>();
              a.ok = v.has_value();
              if (!v) a.error = v.error().text();
            } else {
              a.error = r.error().text();
            }
            if (--*left == 0) cv->notify_all();
          },
          stamp(c[i].first), stamp(c[i].first + 10), std::string("v"), std::int32_t{0},
          dbus::Fd(::fcntl(c[i].second, F_DUPFD_CLOEXEC, 3)), std::string());
      if (!sent) {
        std::lock_guard lk(*mu);
        (*answers)[i] = {true, false, "not sent: " + sent.error().text()};
        if (--*left == 0) cv->notify_all();
      }
    }
    std::unique_lock lk(*mu);
    EXPECT_TRUE(cv->wait_for(lk, 280s, [&] { return *left == 0; })) << *left << " unanswered";
    return *answers;
  }
  // The stored chunk of the segment "s1" of "rec" that starts at `ms`, or nullopt.
  std::optional<std::string> storedChunk(kc::Client& store, int ms) {
    const std::string key = "kelv-storage/recordings/20240131/rec/" + digits(0) + "/v/" +
                            digits(ms) + "-" + digits(ms + 10);
    auto body = store.Get(kc::Context(), "b", key);
    if (!body) return std::nullopt;
    auto text = kc::ReadAll(**body);
    (void)(*body)->Close();
    if (!text) return std::nullopt;
    return *text;
  }
  // No sanitizer has reported anything, and the daemon still runs.
  void expectHealthy() {
    const std::string stat = kvtest::slurp(fmt::format("/proc/{}/stat", daemon.pid()));
    const auto state = stat.find(") ");
    EXPECT_TRUE(state != std::string::npos && stat[state + 2] != 'Z') << "the daemon has ended";
    const std::string err = kvtest::slurp(errFile());
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    if (::testing::Test::HasFailure()) {
      const std::string text = logText();
      std::cerr << "the daemon's log, last lines:\n"
                << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
    }
  }

  std::shared_ptr<dbus::Connection> conn;
  std::string mounted;  // a file system the test put below its directory
  std::thread drainer;
  std::atomic<bool> draining{false};
  std::mutex logMu;
  std::condition_variable logCv;
};

// A file of `size` bytes that no other chunk has (its bytes depend on `seed`); its descriptor.
int chunkFile(const std::string& path, std::size_t size, int seed, std::string* body = nullptr) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  std::ofstream(path, std::ios::binary) << text;
  if (body != nullptr) *body = text;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// 2,000 descriptor calls at once under a soft and hard limit of 1,024 open files: each is
// acknowledged or refused with a clear error, every acknowledged chunk is stored exactly, and
// the daemon serves on. At the info level the chunks are taken on the bus thread itself (and
// handed on when every worker is busy), at the debug level on handler threads.
class ChunkFlood : public ChunkRoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChunkFlood, DescriptorCallsUnderASmallOpenFileLimit) {
  const std::string level = GetParam();
  startDaemon("1024:1024", {"-log-level", level});
  const std::string segment = openSegment();
  ASSERT_FALSE(segment.empty());
  kvtest::TempDir chunks;
  constexpr int kCalls = 2000;
  std::vector<std::string> bodies(kCalls);
  std::vector<std::pair<int, int>> calls;
  for (int i = 0; i < kCalls; ++i) {
    int fd = chunkFile(fmt::format("{}/c{}", chunks.path, i), 1000 + i * 13 % 20000, i, &bodies[i]);
    ASSERT_GE(fd, 0);
    calls.emplace_back(i * 10, fd);
  }
  std::vector<Answer> answers = flood(segment, calls);
  for (auto& [ms, fd] : calls) ::close(fd);

  // The daemon is still there, with nothing to report.
  expectHealthy();
  int acknowledged = 0, refused = 0;
  std::map<std::string, int> otherErrors;
  for (const Answer& a : answers) {
    ASSERT_TRUE(a.done);
    if (a.ok) {
      ++acknowledged;
    } else if (a.error.find("too many chunk calls in flight") != std::string::npos) {
      ++refused;
    } else {
      ++otherErrors[a.error.substr(0, 120)];
    }
  }
  EXPECT_TRUE(otherErrors.empty()) << [&] {
    std::string t = fmt::format("{} acknowledged, {} refused as too many; other answers:\n",
                                acknowledged, refused);
    for (const auto& [e, n] : otherErrors) t += fmt::format("{} x {}\n", n, e);
    return t;
  }();
  EXPECT_GT(acknowledged, 0);
  auto store = *kc::fs::NewFsClient(root(), false, false);
  // Without debug lines the test waits for the objects themselves (each appears whole).
  auto awaitStored = [&](int ms) {
    for (int i = 0; i < 1200; ++i) {
      if (auto got = storedChunk(*store, ms)) return got;
      std::this_thread::sleep_for(100ms);
    }
    return storedChunk(*store, ms);
  };
  if (level == "4") {
    ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/recordings/", acknowledged + 1, 120s))
        << acknowledged << " acknowledged, " << refused << " refused";
  }
  for (int i = 0; i < kCalls; ++i) {
    if (!answers[i].ok) continue;
    auto got = awaitStored(i * 10);
    ASSERT_TRUE(got) << "chunk " << i << " acknowledged but not stored";
    EXPECT_TRUE(*got == bodies[i])
        << "chunk " << i << ": " << got->size() << " bytes, sent " << bodies[i].size();
  }
  const std::string text = logText();
  EXPECT_EQ(text.find(" - Lost "), std::string::npos) << text.substr(text.find(" - Lost "), 300);
  // Still serving: one more chunk goes through.
  std::string body;
  int fd = chunkFile(chunks.path + "/last", 4096, 99, &body);
  auto last = addChunkFd(segment, 30000, fd);
  ::close(fd);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(awaitStored(30000), body);
  expectHealthy();
}

INSTANTIATE_TEST_SUITE_P(LogLevels, ChunkFlood, ::testing::Values("3", "4"), [](const auto& info) {
  return std::string(info.param) == "4" ? "Debug" : "Info";
});

// The soft open-file limit is raised to the hard one at start-up.
TEST_F(ChunkRoad, SoftOpenFileLimitIsRaisedToTheHardOne) {
  startDaemon("1024:4096");
  const std::string limits = kvtest::slurp(fmt::format("/proc/{}/limits", daemon.pid()));
  const auto line = limits.substr(limits.find("Max open files"));
  EXPECT_TRUE(line.starts_with("Max open files            4096                 4096")) << line;
  expectHealthy();
}

// What is not a regular file is refused before it is acknowledged; nothing is written for it.
TEST_F(ChunkRoad, DescriptorsOfWhatIsNotARegularFileAreRefused) {
  // The store on a small file system of its own: a descriptor that never ends fills only that.
  fs::create_directories(root());
  ASSERT_EQ(::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  mounted = root();
  startDaemon();
  const std::string segment = openSegment();
  ASSERT_FALSE(segment.empty());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipeFds[1], "abc", 3), 3);
  int sockFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockFds), 0);
  ASSERT_EQ(::write(sockFds[1], "abc", 3), 3);
  struct Case {
    std::string what;
    int fd;
  };
  const Case cases[] = {
      {"/dev/zero", ::open("/dev/zero", O_RDONLY | O_CLOEXEC)},
      {"a pipe", pipeFds[0]},
      {"a socket", sockFds[0]},
      {"a directory", ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
  };
  int ms = 0;
  for (const Case& c : cases) {
    ASSERT_GE(c.fd, 0) << c.what;
    auto r = addChunkFd(segment, ms += 10, c.fd);
    ASSERT_FALSE(r) << c.what << " was acknowledged";
    EXPECT_EQ(dbus::errorName(r.error()), "org.freedesktop.DBus.Error.Failed") << c.what;
    EXPECT_NE(r.error().text().find("is not a regular file"), std::string::npos)
        << c.what << ": " << r.error().text();
    ::close(c.fd);
  }
  ::close(pipeFds[1]);
  ::close(sockFds[1]);
  // The segment goes on; nothing was lost and the work directory is empty.
  std::string body;
  kvtest::TempDir chunks;
  int fd = chunkFile(chunks.path + "/ok", 5000, 1, &body);
  auto ok = addChunkFd(segment, 1000, fd);
  ::close(fd);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/recordings/", 2));
  auto store = *kc::fs::NewFsClient(root(), false, false);
  EXPECT_EQ(storedChunk(*store, 1000), body);
  EXPECT_TRUE(fs::is_empty(root() + "/work"));
  EXPECT_EQ(logText().find(" - Lost "), std::string::npos) << logText();
  expectHealthy();
}

// 300 chunks whose descriptors share one open file description: each object holds the file's
// bytes from its start, exactly.
TEST_F(ChunkRoad, ChunksSharingOneOpenFileDescriptionAreStoredWhole) {
  startDaemon();
  const std::string segment = openSegment();
  ASSERT_FALSE(segment.empty());
  kvtest::TempDir chunks;
  std::string body;
  int fd = chunkFile(chunks.path + "/shared", 300 * 1024 + 17, 5, &body);
  ASSERT_GE(fd, 0);
  // Where the recorder left its own offset does not matter either.
  ASSERT_EQ(::lseek(fd, 4321, SEEK_SET), 4321);
  std::vector<std::pair<int, int>> calls;
  for (int i = 0; i < 300; ++i) calls.emplace_back(i * 10, fd);
  std::vector<Answer> answers = flood(segment, calls);
  for (const Answer& a : answers) ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/recordings/", 300 + 1, 120s))
      << logText();
  auto store = *kc::fs::NewFsClient(root(), false, false);
  int wrong = 0;
  for (int i = 0; i < 300; ++i) {
    auto got = storedChunk(*store, i * 10);
    ASSERT_TRUE(got) << i;
    if (*got != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of 300 objects";
  EXPECT_EQ(logText().find(" - Lost "), std::string::npos);
  ::close(fd);
  expectHealthy();
}

// Ids and metadata that no object of the store could hold are refused when the recording or the
// segment is created, not lost at every write.
TEST_F(ChunkRoad, IdsAndMetadataBeyondTheStoreLimitsAreRefused) {
  startDaemon();
  // The index key adds "_<17 digits>.csv" to the id's last level: 233 bytes fit, 234 do not.
  const std::string fits(233, 'f');
  const std::string tooLong(234, 'l');
  auto a = createRecording("cam/" + fits);
  ASSERT_TRUE(a) << a.error().text();
  auto b = createRecording("cam/" + tooLong);
  ASSERT_FALSE(b) << "a recording id whose index key level is 256 bytes";
  EXPECT_NE(b.error().text().find("cannot be stored"), std::string::npos) << b.error().text();
  // An id that pushes the index object's metadata over its 2,048 bytes.
  std::string big;
  for (int i = 0; i < 10; ++i) big += std::string(190, char('a' + i)) + "/";
  big += "x";
  auto c = createRecording(big);
  ASSERT_FALSE(c) << "a recording id of " << big.size() << " bytes";
  EXPECT_NE(c.error().text().find("cannot be stored"), std::string::npos) << c.error().text();

  // At the segment: the source device, the recorder's metadata and the track metadata.
  auto rec = createRecording("r");
  ASSERT_TRUE(rec) << rec.error().text();
  struct Row {
    std::string what, device;
    std::map<std::string, std::string> md;
    std::vector<Track> tracks;
  };
  const std::string huge(2100, 'h');
  const Row rows[] = {
      {"source device", huge, {}, {}},
      {"recorder metadata", "cam", {{"note", huge}}, {}},
      {"track metadata", "cam", {}, {Track{"v", "1", "video/h264", 2000, true, {{"p", huge}}}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    auto s = startSegment(*rec, fmt::format("seg{}", n++), row.device, row.md, row.tracks);
    ASSERT_FALSE(s) << row.what << " over the limit was accepted";
    EXPECT_NE(s.error().text().find("cannot be stored"), std::string::npos)
        << row.what << ": " << s.error().text();
  }
  // What fits is stored, index and all.
  auto ok = startSegment(*rec, "fine", "cam", {{"note", std::string(1500, 'n')}});
  ASSERT_TRUE(ok) << ok.error().text();
  auto seg = startSegment(*a, "s");
  ASSERT_TRUE(seg) << seg.error().text();
  std::string body;
  kvtest::TempDir chunks;
  int fd = chunkFile(chunks.path + "/c", 100, 1, &body);
  auto chunk = addChunkFd(*seg, 0, fd);
  ::close(fd);
  ASSERT_TRUE(chunk) << chunk.error().text();
  ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/recordings/", 2));
  ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/index/in/cam/" + fits, 1));
  EXPECT_EQ(logText().find(" - Lost "), std::string::npos) << logText();
  expectHealthy();
}

// A segment whose destination was deleted still stops, and its object goes away.
TEST_F(ChunkRoad, SegmentStopsAfterItsDestinationWasDeleted) {
  startDaemon();
  ASSERT_TRUE(kvtest::AwaitUnixListening(kSocket)) << logText();
  const std::string segment = openSegment();
  ASSERT_FALSE(segment.empty());
  std::string body;
  kvtest::TempDir chunks;
  int fd = chunkFile(chunks.path + "/c", 100, 1, &body);
  auto chunk = addChunkFd(segment, 0, fd);
  ::close(fd);
  ASSERT_TRUE(chunk) << chunk.error().text();

  const std::string request =
      R"({"apiVersion":"1","context":"ctx","method":"deleteDestination","params":{"id":"D"}})";
  auto del = kvtest::run(
      {"env", "REQUEST_METHOD=POST", "REQUEST_URI=/quarn-cgi/record/recording_destination.cgi",
       "CONTENT_LENGTH=" + std::to_string(request.size()), "cgi-fcgi", "-bind", "-connect",
       kSocket},
      request);
  ASSERT_TRUE(del) << del.error().text();
  // The destination was not created over FastCGI, so it has no file to delete: the request is
  // answered 400, yet the destination is gone.
  auto listed = call(kServicePath, "com.quarn.kelv.ingest1", "ListRecordingDestinations");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->value<std::vector<std::string>>(), std::vector<std::string>{}) << del->out;

  auto stop = call(segment, kSegmentInterface, "StopSegment", stamp(5000));
  ASSERT_TRUE(stop) << stop.error().text();
  auto st = call(kServicePath, "com.quarn.kelv.ingest1", "GetStatistics");
  ASSERT_TRUE(st) << st.error().text();
  auto pairs = st->value<std::vector<std::pair<std::string, std::string>>>();
  ASSERT_TRUE(pairs);
  std::map<std::string, std::string> figures(pairs->begin(), pairs->end());
  EXPECT_EQ(figures["Dbus.CurrentRecordingSegments"], "0");
  // The object is gone: its methods are no longer there.
  auto again = call(segment, kSegmentInterface, "StopSegment", stamp(6000));
  ASSERT_FALSE(again);
  EXPECT_NE(dbus::errorName(again.error()), "org.freedesktop.DBus.Error.Failed")
      << again.error().text();
  expectHealthy();
}

// A default disk whose kelv directory appears after the daemon made its store client: the store
// makes its work directory at the first write.
TEST_F(ChunkRoad, DefaultDiskWhoseKelvDirectoryAppearsLate) {
  std::vector<std::string> a{
      kPython, kFakes + "storage_manager.py", "--mount", dir.path + "/mnt", "--disk-id", "disk-7"};
  auto manager = kvtest::Child::spawn(a);
  ASSERT_TRUE(manager);
  auto ready = manager->readLine(20s);
  ASSERT_TRUE(ready && *ready == "ready");
  fs::create_directories(dir.path + "/mnt");
  spawn(args({"-localdisks"}));
  readUntil("Waiting for kelv manager to setup file structures");
  // Another program makes the tree, but only the bucket.
  fs::create_directories(dir.path + "/mnt/kelv/buckets/quarn");
  readUntil("Main DBus API registered at");
  startDrain();
  auto b = dbus::Connection::openAddress(bus->address());
  ASSERT_TRUE(b) << b.error().text();
  conn = *b;
  auto rec = createRecording("rec", "disk-7");
  ASSERT_TRUE(rec) << rec.error().text();
  auto seg = startSegment(*rec, "s1");
  ASSERT_TRUE(seg) << seg.error().text();
  std::string body;
  kvtest::TempDir chunks;
  int fd = chunkFile(chunks.path + "/c", 3000, 1, &body);
  auto chunk = addChunkFd(*seg, 0, fd);
  ::close(fd);
  ASSERT_TRUE(chunk) << chunk.error().text();
  ASSERT_TRUE(awaitLog("Successfully uploaded kelv-storage/recordings/", 2)) << logText();
  EXPECT_EQ(logText().find(" - Lost "), std::string::npos) << logText();
  auto store = *kc::fs::NewFsClient(dir.path + "/mnt/kelv", false, false);
  auto got = store->Get(
      kc::Context(), "quarn",
      "kelv-storage/recordings/20240131/rec/" + digits(0) + "/v/" + digits(0) + "-" + digits(10));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*kc::ReadAll(**got), body);
  (void)(*got)->Close();
  expectHealthy();
}

}  // namespace
}  // namespace kelv::ingest::cmd
