// Scan rate of the local-disk store's query engine over a 200 MB CSV file, beside `grep -c x` of
// the same file (its count read through a pipe, and checked against the query's rows) and
// sqlite3's import plus the same query, all in one run; and the engine's peak RSS over a 50 MB
// and a 200 MB file (each in a child process of its own).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "libs/kelv/client/fs/fs_select.hpp"

namespace {

using namespace kelv::client;
using Clock = std::chrono::steady_clock;

class FdStream final : public ReadCloser {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::fail("read", errno);
    return static_cast<std::size_t>(n);
  }
  base::Result<void> Close() override {
    ::close(fd_);
    return {};
  }
  // As the store's own files: the engine may read the file at offsets.
  int NativeFd() const override { return fd_; }

 private:
  int fd_;
};

// Rows of four fields; the third is "x" in one row of a thousand, and no other byte is an x.
std::string makeFile(const std::string& dir, std::size_t bytes) {
  const std::string path = dir + "/data-" + std::to_string(bytes) + ".csv";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string chunk;
  std::size_t written = 0;
  for (long i = 0; written < bytes; ++i) {
    if (i % 1000 == 7) {
      fmt::format_to(std::back_inserter(chunk), "{},name{},x,{}.25\n", i, i % 977, i % 10007);
    } else {
      fmt::format_to(std::back_inserter(chunk), "{},name{},v{},{}.25\n", i, i % 977, i % 13,
                     i % 10007);
    }
    if (chunk.size() > (1 << 20)) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), f);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
  return path;
}

double seconds(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// Runs the query over the file; the number of rows and of errors.
std::pair<long, long> runQuery(const std::string& q, const std::string& path,
                               unsigned parsers = 0) {
  auto sel = fs::FsSelect::New(q).value();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!sel->Open(std::make_unique<FdStream>(fd), parsers)) std::abort();
  auto ch = sel->Evaluate();
  long rows = 0, errs = 0;
  while (auto r = ch->recv()) (r->Err ? errs : rows)++;
  (void)sel->Close();
  return {rows, errs};
}

double shell(const std::string& cmd) {
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return seconds(t);
}

// Runs `grep -c x FILE` with its output read through a pipe: the time and the count it printed
// (-1 if it printed none). GNU grep stops at the first match when its output is /dev/null, so a
// baseline must take what grep writes.
std::pair<double, long> grepCount(const std::string& path) {
  const auto t = Clock::now();
  FILE* p = ::popen(("grep -c x " + path).c_str(), "r");
  if (p == nullptr) return {seconds(t), -1};
  long count = -1;
  if (std::fscanf(p, "%ld", &count) != 1) count = -1;
  if (::pclose(p) != 0) count = -1;
  return {seconds(t), count};
}

long peakRssKiB(const std::string& q, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    runQuery(q, path);
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 || argc == 4) {
    // One query over a given file, for profiling: sql_scan_bench FILE QUERY [PARSERS]
    const auto t = Clock::now();
    auto [rows, errs] =
        runQuery(argv[2], argv[1], argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0);
    std::printf("%ld rows, %ld errors, %.3f s\n", rows, errs, seconds(t));
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/kv-sql-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::size_t mb = 1 << 20;
  const std::string big = makeFile(dir, 200 * mb);
  const std::string small = makeFile(dir, 50 * mb);
  const double size = static_cast<double>(std::filesystem::file_size(big)) / 1e6;
  const double smallSize = static_cast<double>(std::filesystem::file_size(small)) / 1e6;

  // Warm the page cache for everyone.
  shell("cat " + big + " > /dev/null");
  const auto [grep, grepRows] = grepCount(big);
  const std::string sel = "select * from s3object where _3 = 'x'";
  auto t = Clock::now();
  auto [rows, errs] = runQuery(sel, big);
  const double ours = seconds(t);
  t = Clock::now();
  auto all = runQuery("select * from s3object where _1 >= 0", small);
  const double allRows = seconds(t);
  t = Clock::now();
  auto like =
      runQuery("select * from s3object where _2 LIKE 'name9%' AND CAST(_4 AS FLOAT) > 9000", big);
  const double likeCast = seconds(t);
  const double sqlite =
      shell("printf '.mode csv\\ncreate table s3object(_1,_2,_3,_4);\\n.import " + big +
            " s3object\\nselect count(*) from s3object where _3 = '\"'x'\"';\\n' | sqlite3 "
            ":memory: > /dev/null");
  const long rssSmall = peakRssKiB(sel, small);
  const long rssBig = peakRssKiB(sel, big);
  std::filesystem::remove_all(dir);
  // Only the rows of the query's match hold an x: both must have counted the same lines.
  if (grepRows != rows || errs != 0) {
    std::fprintf(stderr,
                 "sql_scan_bench: grep counted %ld lines, the query %ld rows (%ld errors)\n",
                 grepRows, rows, errs);
    return 1;
  }

  std::printf("### SQL scan of the local-disk store (%.0f MB CSV, %ld matching rows%s)\n\n", size,
              rows, errs ? ", ERRORS" : "");
  std::printf(
      "| run | time | rate | against grep -c x | against sqlite3 import + query "
      "|\n|---|---|---|---|---|\n");
  std::printf("| grep -c x, its count read (%ld) | %.3f s | %.0f MB/s | 1 | |\n", grepRows, grep,
              size / grep);
  std::printf("| sqlite3 import + query | %.3f s | %.0f MB/s | %.3f | 1 |\n", sqlite, size / sqlite,
              grep / sqlite);
  std::printf("| where _3 = 'x' | %.3f s | %.0f MB/s | %.2f | %.1f |\n", ours, size / ours,
              grep / ours, sqlite / ours);
  std::printf(
      "| where _1 >= 0 over %.0f MB (%ld rows through the queue) | %.3f s | %.0f MB/s | %.2f | "
      "%.1f |\n",
      smallSize, all.first, allRows, smallSize / allRows, (smallSize / allRows) / (size / grep),
      (smallSize / allRows) / (size / sqlite));
  std::printf("| LIKE + CAST (%ld rows) | %.3f s | %.0f MB/s | %.2f | %.1f |\n\n", like.first,
              likeCast, size / likeCast, grep / likeCast, sqlite / likeCast);
  std::printf("Peak RSS of the selective query: %ld KiB over 50 MB, %ld KiB over 200 MB.\n",
              rssSmall, rssBig);
  std::printf("Goal: where _3 = 'x' at 0.3 or more of grep's rate (here %.2f).\n", grep / ours);
  return 0;
}
