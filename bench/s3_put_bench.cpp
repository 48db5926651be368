// S3Client Put of 64 MiB in 1 MiB objects against curl uploading the same files to the same moto
// server in the same run (one curl process for all files, so it reuses its connection too). Both
// sign their requests; the server is moto without signature checks, so that both pay the same for
// it. The time is the best of a few rounds each.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/put_bench.hpp"
#include "libs/kelv/client/s3/s3_client.hpp"
#include "testing/subprocess.hpp"

namespace {

using namespace kelv::client;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 64;
constexpr std::size_t kObjectSize = 1 << 20;
constexpr int kRounds = 6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const std::string dir = kvbench::ScratchDir("kv-s3-bench");
  if (dir.empty()) return 1;
  std::vector<std::string> files;
  const std::string data = kvbench::PatternData(kObjectSize);
  for (int i = 0; i < kObjects; ++i) {
    files.push_back(dir + "/o" + std::to_string(i));
    kvbench::WriteFile(files.back(), data);
  }

  setenv("NO_PROXY", "127.0.0.1", 1);
  auto moto = kvtest::Child::spawn(
      {"python3", std::string(KV_SOURCE_DIR) + "/testing/moto_peer.py", "lenient"});
  if (!moto) {
    std::fprintf(stderr, "moto: %s\n", moto.error().c_str());
    return 1;
  }
  auto line = moto->readLine(std::chrono::seconds(180));
  if (!line) {
    std::fprintf(stderr, "moto did not start: %s\n", line.error().c_str());
    return 1;
  }
  const int port = nlohmann::json::parse(*line)["port"].get<int>();
  auto client = s3::NewAWSS3Client("bench", "bench-secret", "", "127.0.0.1",
                                   static_cast<std::uint64_t>(port), false, "");
  if (!client) return 1;
  Context ctx;
  if (auto r = (*client)->CreateBucket(ctx, "bench"); !r) {
    std::fprintf(stderr, "create bucket: %s\n", r.error().c_str());
    return 1;
  }

  double bestClient = 1e9, bestCurl = 1e9;
  std::string failure;
  auto runClient = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kObjects; ++i) {
      const int fd = ::open(files[static_cast<std::size_t>(i)].c_str(), O_RDONLY | O_CLOEXEC);
      kvbench::FdReader r(fd);
      auto res =
          (*client)->Put(ctx, "bench", "client/o" + std::to_string(i), kObjectSize, &r, nullptr);
      ::close(fd);
      if (!res) failure = "Put: " + res.error().text();
    }
    bestClient = std::min(bestClient, seconds(Clock::now() - t0));
  };
  // Signed as the client signs (the server then treats both as the same user).
  std::vector<std::string> argv{"curl",
                                "-sS",
                                "--fail",
                                "-o",
                                "/dev/null",
                                "--aws-sigv4",
                                "aws:amz:us-east-1:s3",
                                "--user",
                                "bench:bench-secret"};
  for (int i = 0; i < kObjects; ++i) {
    argv.insert(argv.end(),
                {"-T", files[static_cast<std::size_t>(i)],
                 "http://127.0.0.1:" + std::to_string(port) + "/bench/curl/o" + std::to_string(i)});
  }
  auto runCurl = [&] {
    const auto t0 = Clock::now();
    auto cr = kvtest::run(argv, {}, std::chrono::seconds(300));
    bestCurl = std::min(bestCurl, seconds(Clock::now() - t0));
    if (!cr || cr->status != 0) failure = "curl: " + (cr ? cr->err : cr.error().text());
  };
  kvbench::AlternateRounds(kRounds, runClient, runCurl, [&] { return failure.empty(); });
  std::filesystem::remove_all(dir);

  const double mib = kObjects * static_cast<double>(kObjectSize) / (1024.0 * 1024.0);
  std::printf("### S3Client Put to moto (64 x 1 MiB)\n\n");
  std::printf(
      "| S3Client | curl, same files and server | S3Client / curl time | goal |\n| --- | --- | --- "
      "| --- |\n");
  std::printf("| %.2f s (%.0f MiB/s) | %.2f s (%.0f MiB/s) | %.2f | <= 1.10 |\n", bestClient,
              mib / bestClient, bestCurl, mib / bestCurl, bestClient / bestCurl);
  if (!failure.empty()) std::printf("\nerror: %s\n", failure.c_str());
  return failure.empty() ? 0 : 1;
}
