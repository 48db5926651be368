// FsClient Put throughput to a tmpfs directory against `cp` of the same files in the same run.
// Both read the same source files from /dev/shm and write the same bytes there; Put writes the
// 2072 bytes of header and metadata block besides, and goes through a temporary file and a rename.
// Rounds of the two alternate, so that both meet the same state of the machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One round of Put: every source file as one object, replacing the previous round's.
std::string putRound(Client& client, const std::string& src, const Sizes& s) {
  const Context ctx;
  for (int i = 0; i < s.count; ++i) {
    const int fd = ::open((src + "/o" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
    kvbench::FdReader r(fd);
    auto res = client.Put(ctx, "b", "seg/o" + std::to_string(i),
                          static_cast<std::int64_t>(s.objectSize), &r, nullptr);
    ::close(fd);
    if (!res) return "Put: " + res.error().text();
  }
  return {};
}

// One round of cp: one process copies all files, so starting it costs little per byte.
std::string cpRound(std::vector<char*>& argv) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0)
    return "cp did not start";
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cp failed";
  return {};
}

struct Rates {
  double put = 0;  // bytes/s
  double cp = 0;
  std::string error;
};

// Put and cp in alternating rounds (each round starts with the other one than the last), until
// both have run for at least a second and as often first as second. The memory bandwidth of a
// shared machine drifts by a third within seconds; rounds that interleave meet the same drift,
// where a second of one followed by a second of the other did not.
Rates measure(const Sizes& s) {
  const std::string src = sourceDir(s);
  const std::string root = benchDir() + "/store-" + std::to_string(s.objectSize);
  const std::string dst = benchDir() + "/cp-" + std::to_string(s.objectSize);
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dst);
  auto client = fs::NewFsClient(root, false, false).value();
  Rates out;
  if (auto r = client->CreateBucket(Context(), "b"); !r) out.error = r.error().text();
  std::vector<std::string> args{"cp"};
  for (int i = 0; i < s.count; ++i) args.push_back(src + "/o" + std::to_string(i));
  args.push_back(dst + "/");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A first round of each, untimed, makes the files that later rounds replace.
  if (out.error.empty()) out.error = putRound(*client, src, s);
  if (out.error.empty()) out.error = cpRound(argv);
  double putTime = 0, cpTime = 0;
  int rounds = 0;
  auto timed = [&](double& total, auto&& body) {
    const auto t0 = Clock::now();
    std::string e = body();
    total += seconds(Clock::now() - t0);
    if (out.error.empty()) out.error = std::move(e);
  };
  kvbench::AlternateRounds(
      1 << 20,
      [&] {
        timed(putTime, [&] { return putRound(*client, src, s); });
        ++rounds;
      },
      [&] { timed(cpTime, [&] { return cpRound(argv); }); },
      [&] { return out.error.empty() && (rounds % 2 != 0 || putTime < 1.0 || cpTime < 1.0); });
  const double bytes = static_cast<double>(rounds) * s.count * static_cast<double>(s.objectSize);
  if (putTime > 0) out.put = bytes / putTime;
  if (cpTime > 0) out.cp = bytes / cpTime;
  return out;
}

std::string mibps(double bps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MiB/s", bps / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main() {
  Rates rates[std::size(kCases)];
  for (std::size_t i = 0; i < std::size(kCases); ++i) rates[i] = measure(kCases[i]);
  std::filesystem::remove_all(benchDir());
  std::printf("### FsClient Put to %s\n\n",
              std::filesystem::exists("/dev/shm") ? "tmpfs (/dev/shm)" : "/tmp");
  std::printf(
      "| objects | Put | cp of the same files | Put / cp | goal |\n| --- | --- | --- | --- | --- "
      "|\n");
  const char* names[] = {"1 MiB x 64", "64 KiB x 256"};
  bool ok = true;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Rates& r = rates[i];
    std::printf("| %s | %s | %s | %.2f | %s |\n", names[i], mibps(r.put).c_str(),
                mibps(r.cp).c_str(), r.cp > 0 ? r.put / r.cp : 0.0, i == 0 ? ">= 0.80" : "-");
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    if (rates[i].error.empty()) continue;
    std::printf("\nerror: %s: %s\n", names[i], rates[i].error.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
