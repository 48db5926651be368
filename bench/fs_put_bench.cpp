// FsClient Put throughput to a tmpfs directory against `cp` of the same files in the same run.
// Both read the same source files from /dev/shm and write the same bytes there; Put writes the
// 2072 bytes of header and metadata block besides, and goes through a temporary file and a rename.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/put_bench.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"

extern char** environ;

namespace {

using namespace kelv::client;

std::string benchDir() {
  static const std::string dir = [] {
    std::string d = kvbench::ScratchDir("kv-bench");
    if (d.empty()) std::abort();
    return d;
  }();
  return dir;
}

struct Sizes {
  std::size_t objectSize;
  int count;
};
const Sizes kCases[] = {{1 << 20, 64}, {64 << 10, 256}};

// The source files of one case: count files of objectSize bytes.
std::string sourceDir(const Sizes& s) {
  const std::string dir = benchDir() + "/src-" + std::to_string(s.objectSize);
  if (!std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    const std::string data = kvbench::PatternData(s.objectSize);
    for (int i = 0; i < s.count; ++i) kvbench::WriteFile(dir + "/o" + std::to_string(i), data);
  }
  return dir;
}

void BM_FsPut(benchmark::State& state) {
  const Sizes& s = kCases[state.range(0)];
  const std::string src = sourceDir(s);
  const std::string root = benchDir() + "/store-" + std::to_string(s.objectSize);
  std::filesystem::create_directories(root);
  auto client = fs::NewFsClient(root, false, false).value();
  Context ctx;
  (void)client->CreateBucket(ctx, "b");
  for (auto _ : state) {
    for (int i = 0; i < s.count; ++i) {
      const int fd = ::open((src + "/o" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      kvbench::FdReader r(fd);
      auto res = client->Put(ctx, "b", "seg/o" + std::to_string(i),
                             static_cast<std::int64_t>(s.objectSize), &r, nullptr);
      ::close(fd);
      if (!res) state.SkipWithError(res.error().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.count *
                          static_cast<std::int64_t>(s.objectSize));
}

void BM_Cp(benchmark::State& state) {
  const Sizes& s = kCases[state.range(0)];
  const std::string src = sourceDir(s);
  const std::string dst = benchDir() + "/cp-" + std::to_string(s.objectSize);
  std::filesystem::create_directories(dst);
  // One cp per iteration copies all files, so starting the process costs little per byte.
  std::vector<std::string> args{"cp"};
  for (int i = 0; i < s.count; ++i) args.push_back(src + "/o" + std::to_string(i));
  args.push_back(dst + "/");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0)
      state.SkipWithError("cp did not start");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.count *
                          static_cast<std::int64_t>(s.objectSize));
}

BENCHMARK(BM_FsPut)->Arg(0)->Arg(1)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Cp)->Arg(0)->Arg(1)->MinTime(1.0)->UseRealTime();

// Collects bytes/s per benchmark run instead of printing the library's table.
class Collect : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        errors.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
  std::vector<std::string> errors;
};

std::string mibps(double bps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MiB/s", bps / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  std::filesystem::remove_all(benchDir());
  std::printf("### FsClient Put to %s\n\n",
              std::filesystem::exists("/dev/shm") ? "tmpfs (/dev/shm)" : "/tmp");
  std::printf(
      "| objects | Put | cp of the same files | Put / cp | goal |\n| --- | --- | --- | --- | --- "
      "|\n");
  const char* names[] = {"1 MiB x 64", "64 KiB x 256"};
  for (int i = 0; i < 2; ++i) {
    const double put = c.rate["BM_FsPut/" + std::to_string(i) + "/min_time:1.000/real_time"];
    const double cp = c.rate["BM_Cp/" + std::to_string(i) + "/min_time:1.000/real_time"];
    std::printf("| %s | %s | %s | %.2f | %s |\n", names[i], mibps(put).c_str(), mibps(cp).c_str(),
                cp > 0 ? put / cp : 0.0, i == 0 ? ">= 0.80" : "-");
  }
  for (const auto& e : c.errors) std::printf("\nerror: %s\n", e.c_str());
  return c.errors.empty() ? 0 : 1;
}
