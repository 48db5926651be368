// AzbsClient Put to Azurite against curl uploading the same blobs with the same SAS token in the
// same run: 64 MiB as 64 blobs of 1 MiB, best of several rounds each. Both send one Put Blob per
// object over one reused connection; Azurite's own work is in both figures.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/put_bench.hpp"
#include "libs/kelv/client/azure/azbs_client.hpp"
#include "testing/azurite.hpp"
#include "testing/subprocess.hpp"

namespace {

using namespace kelv::client;
using Clock = std::chrono::steady_clock;

// Blob count and blob size together fix the workload: 64 blobs of 1 << 20 = 1048576 bytes make the
// 64 MiB that the printed heading states as fixed text, so a change here needs that text changed
// too.
constexpr int kBlobs = 64;
constexpr std::size_t kSize = 1 << 20;
constexpr int kRounds = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "azure_put_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  ::setenv("KV_SOURCE_DIR", KV_SOURCE_DIR, 0);
  auto az = kvtest::Azurite::Start("kvbench", kvtest::RandomAccountKey());
  if (!az) die(az.error().text());
  auto sasRun =
      kvtest::run({"python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/azure/mint_sas.py",
                   "account", (*az)->account, (*az)->key, "2099-01-01T00:00:00Z"});
  if (!sasRun || sasRun->status != 0) die("mint_sas.py failed");
  // The script's output ends in a newline. It has to go, because the token is pasted into a quoted
  // URL in curl's config as well as handed to the client.
  std::string sas = sasRun->out;
  while (!sas.empty() && sas.back() == '\n') sas.pop_back();

  // The account key went only to the minting script. The client is given the same SAS that curl
  // carries in its URLs.
  auto client = azure::NewAzureBSClient((*az)->account, "", sas, "", (*az)->url(), 0);
  if (!client) die(client.error().text());
  const Context ctx;
  if (auto r = (*client)->CreateBucket(ctx, "bench"); !r) die(r.error().text());

  const std::string data = kvbench::PatternData(kSize);
  const std::string file = (*az)->dir.path + "/blob.bin";
  kvbench::WriteFile(file, data);
  // One curl process for all blobs, so it reuses its connection as the client does.
  const std::string config = (*az)->dir.path + "/curl.conf";
  {
    // The stream lives in its own scope so that it is flushed and closed before curl reads the
    // file.
    std::ofstream cfg(config);
    for (int i = 0; i < kBlobs; ++i) {
      // In a curl config, "next" ends one transfer's options and starts afresh, so each blob
      // repeats the full set. "fail" makes curl treat an HTTP error status as a failed transfer.
      if (i > 0) cfg << "next\n";
      cfg << "silent\nshow-error\nfail\noutput = \"/dev/null\"\nupload-file = \"" << file << "\"\n"
          << "header = \"x-ms-blob-type: BlockBlob\"\nheader = \"x-ms-version: 2021-08-06\"\n"
          << "header = \"x-ms-blob-content-type: application/octet-stream\"\n"
          << "url = \"" << (*az)->url() << "/bench/curl-" << i << "?" << sas << "\"\n";
    }
  }

  // Larger than a real round could take, so the first round always replaces it in std::min.
  double bestClient = 1e30, bestCurl = 1e30;
  // User plus system time in seconds: 1 s 250000 us of user and 500000 us of system time give 1 +
  // 750000 / 1e6 = 1.75.
  auto cpu = [](int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpuClient = 0, cpuCurl = 0;
  // Blob names repeat from round to round, so later rounds overwrite the blobs of the first.
  auto runClient = [&] {
    const double c0 = cpu(RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlobs; ++i) {
      StringReader r(data);
      if (auto res =
              (*client)->Put(ctx, "bench", "client-" + std::to_string(i), kSize, &r, nullptr);
          !res) {
        die(res.error().text());
      }
    }
    bestClient = std::min(bestClient, std::chrono::duration<double>(Clock::now() - t0).count());
    cpuClient += cpu(RUSAGE_SELF) - c0;
  };
  auto runCurl = [&] {
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so the difference
    // covers the finished curl process and not a server that is still running.
    const double c0 = cpu(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto c = kvtest::run({"curl", "--config", config}, {}, std::chrono::seconds(300));
    if (!c || c->status != 0) die("curl failed: " + (c ? c->err : c.error().text()));
    bestCurl = std::min(bestCurl, std::chrono::duration<double>(Clock::now() - t0).count());
    cpuCurl += cpu(RUSAGE_CHILDREN) - c0;
  };
  // The condition can stay true because both steps end the program through die on failure. With
  // six rounds, each side goes first three times.
  kvbench::AlternateRounds(kRounds, runClient, runCurl, [] { return true; });
  const double mib = kBlobs * kSize / (1024.0 * 1024.0);
  std::printf("### AzbsClient Put to Azurite (64 MiB as 64 blobs of 1 MiB, SAS, best of %d)\n\n",
              kRounds);
  std::printf(
      "| AzbsClient | curl, same SAS | AzbsClient / curl time | goal |\n| --- | --- | --- | --- "
      "|\n");
  std::printf("| %.2f s (%.0f MiB/s) | %.2f s (%.0f MiB/s) | %.2f | <= 1.10 |\n", bestClient,
              mib / bestClient, bestCurl, mib / bestCurl, bestClient / bestCurl);
  // CPU time is the mean over the rounds, unlike the wall times above, which are the best round.
  std::printf("\nCPU time of the uploading side per round: AzbsClient %.3f s, curl %.3f s.\n",
              cpuClient / kRounds, cpuCurl / kRounds);
  return 0;
}
