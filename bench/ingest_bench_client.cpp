// The recorder side of the kelv-ingest benchmark, in C++ on sd-bus so that the client costs next
// to nothing beside the daemon it measures (a recorder is a native program too).
//
//   ingest_bench_client copy FILE DIR N
//     the baseline: FILE copied N times into DIR/<i>, each an open, an in-kernel sendfile of the
//     whole file and a close (what a plain file copy does); prints "<copies/s>".
//   ingest_bench_client chunks FILE RECORDING N
//     CreateRecording(RECORDING, 1), one segment with the track "v", then N chunks by AddChunkFd,
//     each FILE opened, sent and closed, one reply awaited before the next call; prints
//     "<chunks/s>".
//   ingest_bench_client trip N
//     N bare round trips (ListRecordingDestinations, which does no work); prints "<calls/s>".
//   ingest_bench_client alternate FILE RECORDING N B
//     both of the last two on one connection, in alternating blocks of B calls each; prints
//     "<chunks/s> <calls/s>".
//
// The bus is the one in DBUS_SYSTEM_BUS_ADDRESS. It is a benchmark tool, not a component: it
// speaks sd-bus directly.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kName = "com.quarn.kelv.ingest";

[[noreturn]] void die(const char* what, int r) {
  std::fprintf(stderr, "ingest_bench_client: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
  std::exit(1);
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string stamp(int ms) {
  char buf[32];
  const int s = ms / 1000;
  std::snprintf(buf, sizeof buf, "20240101T%02d%02d%02d.%03dZ", s / 3600, s / 60 % 60, s % 60,
                ms % 1000);
  return buf;
}

int copy(const char* file, const char* dir, int n) {
  struct stat st {};
  if (::stat(file, &st) != 0) die("stat", errno);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const int in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) die("open", errno);
    const std::string to = std::string(dir) + "/" + std::to_string(i);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("create", errno);
    off_t left = st.st_size;
    while (left > 0) {
      const ssize_t m = ::sendfile(out, in, nullptr, static_cast<std::size_t>(left));
      if (m <= 0) die("sendfile", m < 0 ? errno : EIO);
      left -= m;
    }
    ::close(in);
    if (::close(out) != 0) die("close", errno);
  }
  std::printf("%f\n", n / seconds(t0));
  return 0;
}

sd_bus* open_bus() {
  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_system(&bus); r < 0) die("connect", r);
  return bus;
}

std::string path_reply(sd_bus* bus, sd_bus_message* m) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (const int r = sd_bus_call(bus, m, 0, &err, &reply); r < 0) {
    std::fprintf(stderr, "ingest_bench_client: %s\n", err.message ? err.message : "call failed");
    std::exit(1);
  }
  const char* path = nullptr;
  if (const int r = sd_bus_message_read(reply, "o", &path); r < 0) die("reply", r);
  std::string out = path;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return out;
}

// A recording of one segment with the track "v"; returns the segment's path.
std::string open_segment(sd_bus* bus, const char* recording) {
  sd_bus_message* m = nullptr;
  if (const int r = sd_bus_message_new_method_call(bus, &m, kName, "/com/quarn/kelv/ingest",
                                                   "com.quarn.kelv.ingest1", "CreateRecording");
      r < 0)
    die("message", r);
  if (const int r = sd_bus_message_append(m, "si", recording, 1); r < 0) die("append", r);
  const std::string rec = path_reply(bus, m);

  if (const int r = sd_bus_message_new_method_call(bus, &m, kName, rec.c_str(),
                                                   "com.quarn.kelv.ingest.recording1",
                                                   "StartNewSegmentWithTracks");
      r < 0)
    die("message", r);
  if (const int r =
          sd_bus_message_append(m, "sssa{ss}a(sssxba{ss})", "s", "20240101T000000.000Z", "bench", 0,
                                1, "v", "1", "video/x", static_cast<std::int64_t>(1), 0, 0);
      r < 0)
    die("append", r);
  return path_reply(bus, m);
}

// Chunk `i` (from 0) of FILE by AddChunkFd: the file opened, sent and closed.
void send_chunk(sd_bus* bus, const std::string& seg, const char* file, int i) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", errno);
  const std::string start = stamp(i), stop = stamp(i + 1);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, kName, seg.c_str(), "com.quarn.kelv.ingest.segment1", "AddChunkFd",
                         &err, &reply, "sssihs", start.c_str(), stop.c_str(), "v", i + 1, fd, "");
  if (r < 0) {
    std::fprintf(stderr, "ingest_bench_client: AddChunkFd: %s\n",
                 err.message ? err.message : std::strerror(-r));
    std::exit(1);
  }
  sd_bus_message_unref(reply);
  ::close(fd);
}

void bare_trip(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, kName, "/com/quarn/kelv/ingest", "com.quarn.kelv.ingest1",
                                   "ListRecordingDestinations", &err, &reply, "");
  if (r < 0) die("ListRecordingDestinations", r);
  sd_bus_message_unref(reply);
}

int chunks(const char* file, const char* recording, int n) {
  sd_bus* bus = open_bus();
  const std::string seg = open_segment(bus, recording);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) send_chunk(bus, seg, file, i);
  std::printf("%f\n", n / seconds(t0));
  sd_bus_flush_close_unref(bus);
  return 0;
}

int trip(int n) {
  sd_bus* bus = open_bus();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) bare_trip(bus);
  std::printf("%f\n", n / seconds(t0));
  sd_bus_flush_close_unref(bus);
  return 0;
}

// N chunks and N bare trips on one connection, in alternating blocks of B calls, so that both
// meet the same moments of a busy machine; prints "<chunks/s> <calls/s>".
int alternate(const char* file, const char* recording, int n, int block) {
  sd_bus* bus = open_bus();
  const std::string seg = open_segment(bus, recording);
  double chunkTime = 0, tripTime = 0;
  for (int done = 0; done < n; done += block) {
    const int k = std::min(block, n - done);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = done; i < done + k; ++i) send_chunk(bus, seg, file, i);
    chunkTime += seconds(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < k; ++i) bare_trip(bus);
    tripTime += seconds(t0);
  }
  std::printf("%f %f\n", n / chunkTime, n / tripTime);
  sd_bus_flush_close_unref(bus);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy" && argc == 5) return copy(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "chunks" && argc == 5) return chunks(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "trip" && argc == 3) return trip(std::atoi(argv[2]));
  if (mode == "alternate" && argc == 6)
    return alternate(argv[2], argv[3], std::atoi(argv[4]), std::max(1, std::atoi(argv[5])));
  std::fprintf(stderr,
               "usage: ingest_bench_client copy FILE DIR N | chunks FILE RECORDING N | trip N | "
               "alternate FILE RECORDING N B\n");
  return 2;
}
