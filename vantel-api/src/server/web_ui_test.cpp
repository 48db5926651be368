// The web-UI files over a real loopback connection: an answer from the cache of small files is
// byte for byte the answer read from disk, and a file changed, replaced or removed on disk is
// never answered from memory.
#include "vantel-api/src/server/web_ui.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vantel_api::server {
namespace {

namespace asio = boost::asio;
namespace http = router::http;
using namespace std::chrono_literals;

// Repeats every 23 characters from base, so bytes sent from a wrong offset usually differ.
// pattern(100, '0') starts with "0123456789", and its last five bytes are "34567".
std::string pattern(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
  return s;
}

// Sets access and modification time. The change time cannot be set and moves to the present, which
// is how the tests below make a change that only the change time betrays.
void set_mtime(const std::string& path, timespec t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
void set_mtime(const std::string& path, std::time_t t) { set_mtime(path, timespec{t, 0}); }

// EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Works on a copy and keeps the nanoseconds, so the result is exactly that many seconds later.
timespec plus(timespec t, std::time_t seconds) {
  t.tv_sec += seconds;
  return t;
}

// Calls the cache directly with chosen stats and read times, so the settling time is tested
// without any sleeping.
TEST(FileCache, TakesOnlySettledFilesAndDropsChangedOnes) {
  kvtest::TempDir dir("vantel-file-cache");
  const std::string a = dir.file("a.txt", "aaaa");
  const struct stat st = stat_of(a);
  // 4096 bytes in total, 1000 bytes for one file and one second of settling.
  FileCache cache(4096, 1000, 1s);
  const auto bytes = std::make_shared<const std::string>("aaaa");

  // Changed less than the settling time before the read: not taken.
  cache.offer(a, st, st, plus(st.st_ctim, 0), bytes);
  // The read began at the very moment of the change, so the file had settled for zero seconds.
  EXPECT_EQ(cache.held_files(), 0u);
  // Changed during the read: not taken.
  struct stat later = st;
  // Always a different value, and the modulo keeps it valid: 999999999 becomes 0.
  later.st_ctim.tv_nsec = (later.st_ctim.tv_nsec + 1) % 1000000000;
  cache.offer(a, st, later, plus(st.st_ctim, 5), bytes);
  EXPECT_EQ(cache.held_files(), 0u);
  // Contents that are not the whole file: not taken.
  cache.offer(a, st, st, plus(st.st_ctim, 5), std::make_shared<const std::string>("aa"));
  EXPECT_EQ(cache.held_files(), 0u);

  // Equal stats, complete contents and five seconds of rest: now the file is taken.
  cache.offer(a, st, st, plus(st.st_ctim, 5), bytes);
  ASSERT_EQ(cache.held_files(), 1u);
  auto hit = cache.find(a, false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->bytes, "aaaa");
  EXPECT_EQ(hit->path, a);
  // The folder's index is looked for only when asked for.
  EXPECT_FALSE(cache.find(dir.path, false));
  // There is no index.html directly in this folder, so asking for it misses as well.
  EXPECT_FALSE(cache.find(dir.path, true));

  // Same size and modification time, other contents: the change time differs.
  dir.file("a.txt", "bbbb");
  // Puts back the modification time that the rewrite moved.
  set_mtime(a, st.st_mtim);
  EXPECT_FALSE(cache.find(a, false));
  // The failed find itself dropped the entry and gave its bytes back to the budget.
  EXPECT_EQ(cache.held_files(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);

  // The budget: the oldest files go first; a file over the file limit is never taken.
  std::vector<std::string> paths;
  // Five files of 900 bytes are 4500 and exceed 4096, while four are 3600. At least the first must
  // go, and the last must stay.
  for (int i = 0; i < 5; ++i) {
    paths.push_back(dir.file("f" + std::to_string(i), std::string(900, 'x')));
    const struct stat s = stat_of(paths.back());
    cache.offer(paths.back(), s, s, plus(s.st_ctim, 5),
                std::make_shared<const std::string>(900, 'x'));
  }
  // Bounds and not exact numbers, which leaves open whether an entry counts for more than its
  // contents.
  EXPECT_LE(cache.held_bytes(), 4096u);
  EXPECT_GE(cache.held_files(), 3u);
  EXPECT_FALSE(cache.find(paths[0], false));
  EXPECT_TRUE(cache.find(paths[4], false));
  // The limit itself still fits, and an empty file never does.
  EXPECT_FALSE(cache.fits(1001));
  EXPECT_FALSE(cache.fits(0));
  EXPECT_TRUE(cache.fits(1000));

  // A folder's index.html.
  std::filesystem::create_directory(dir.path + "/sub");
  const std::string index = dir.file("sub/index.html", "<i/>");
  const struct stat si = stat_of(index);
  cache.offer(index, si, si, plus(si.st_ctim, 5), std::make_shared<const std::string>("<i/>"));
  // Offered under the path of the index file, found through the path of its folder.
  hit = cache.find(dir.path + "/sub", true);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->path, index);
  EXPECT_FALSE(cache.find(dir.path + "/sub", false));
}

// Runs a real server on a free loopback port, with two threads for connections and two for
// blocking file work. The cache is handed in from here, so the tests can look at what it holds.
class WebUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path + "/web-ui/sub");
    folder_ = dir_.path + "/web-ui";
    dir_.file("web-ui/index.html", "<html>index</html>");
    dir_.file("web-ui/sub/index.html", "sub index");
    dir_.file("web-ui/page.html", pattern(5000, 'a'));
    dir_.file("web-ui/cu-doc.html", "<p>doc</p>");
    dir_.file("web-ui/hundred.bin", pattern(100, '0'));
    dir_.file("web-ui/big.bin", pattern(70000, 'A'));
    // A fixed time, so that the dates in the requests can be written out as text.
    set_mtime(folder_ + "/hundred.bin", 1577934245);  // Thu, 02 Jan 2020 03:04:05 GMT

    auto r = std::make_shared<router::Router>();
    r->nest("/config/web-ui", {http::verb::get},
            web_ui_handler(folder_, pool_.get_executor(), cache_));
    asio::ip::tcp::acceptor tcp(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    // Read before the acceptor is moved into serve_tcp. Port 0 above lets the system choose a free
    // one.
    port_ = tcp.local_endpoint().port();
    // Spawned before the threads start, because run() returns at once when there is no work.
    asio::co_spawn(io_, router::serve_tcp(std::move(tcp), r, pool_.get_executor()), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Stopped first, since run() would otherwise keep waiting for connections and the joins would
    // never return.
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  // One request (with "Connection: close" and the given header lines); the whole answer.
  std::string get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET") {
    // A context of its own and blocking calls, so several threads can make requests at the same
    // time.
    asio::io_context client;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(client);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
    asio::write(s, asio::buffer(request), ec);
    std::string out(1 << 20, '\0');
    // Reads until the server closes the connection, which "Connection: close" asks for. The end of
    // the stream is reported in ec and expected; an answer longer than the 1 MiB buffer would be
    // cut.
    const std::size_t n = asio::read(s, asio::buffer(out), ec);
    out.resize(n);
    return out;
  }
  static std::string body(const std::string& answer) {
    // The body starts after the first empty line; an answer without one gives an empty body.
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  // Declared first and so destroyed last: the files outlive the pool and the cache.
  kvtest::TempDir dir_{"vantel-web-ui"};
  std::string folder_;
  // The same sizes and settling time as the handler's default cache.
  std::shared_ptr<FileCache> cache_ =
      std::make_shared<FileCache>(256 * 1024, router::kFileChunk, 1s);
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// Asks for everything twice, the first time with an empty cache, and demands equal answers. Then
// it changes, replaces and removes the files, and no old contents may appear.
TEST_F(WebUiTest, HeldFilesAnswerAsFromDiskAndChangesShowAtOnce) {
  struct Case {
    std::string target, headers, method, status;
  };
  const std::string lm = "Thu, 02 Jan 2020 03:04:05 GMT";
  // The checks below refer to cases by position (0, 1, 7, 8, 9, 15, 16), so a new case belongs at
  // the end. "page.html/" is 200 because a final slash matters only for folders.
  const std::vector<Case> cases = {
      {"/config/web-ui/page.html", "", "GET", "200"},
      {"/config/web-ui/page.html", "", "HEAD", "200"},
      {"/config/web-ui/", "", "GET", "200"},
      {"/config/web-ui", "", "GET", "200"},
      {"/config/web-ui/sub", "", "GET", "307"},
      {"/config/web-ui/sub/", "", "GET", "200"},
      {"/config/web-ui/page.html/", "", "GET", "200"},
      {"/config/web-ui/hundred.bin", "Range: bytes=0-9\r\n", "GET", "206"},
      {"/config/web-ui/hundred.bin", "Range: bytes=-5\r\n", "GET", "206"},
      {"/config/web-ui/hundred.bin", "Range: bytes=200-300\r\n", "GET", "416"},
      {"/config/web-ui/hundred.bin", "Range: bytes=0-1,5-6\r\n", "GET", "200"},
      {"/config/web-ui/hundred.bin", "If-Range: " + lm + "\r\nRange: bytes=90-\r\n", "GET", "206"},
      {"/config/web-ui/hundred.bin", "If-Range: x\r\nRange: bytes=90-\r\n", "GET", "200"},
      {"/config/web-ui/hundred.bin", "If-Modified-Since: " + lm + "\r\n", "GET", "304"},
      {"/config/web-ui/hundred.bin", "If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n",
       "GET", "412"},
      {"/config/web-ui/big.bin", "", "GET", "200"},
      {"/config/web-ui/big.bin", "Range: bytes=65530-65545\r\n", "GET", "206"},
      {"/config/web-ui/../web-ui/page.html", "", "GET", "404"},
  };
  // Files are taken in only once they have been left alone for the settling time.
  EXPECT_TRUE(get(cases[0].target).starts_with("HTTP/1.1 200 OK"));
  // SetUp wrote the file just now, so it was served but not kept.
  EXPECT_EQ(cache_->held_files(), 0u);
  // Slightly longer than the settling time of one second.
  std::this_thread::sleep_for(1100ms);

  std::vector<std::string> from_disk;
  // The first request for a small file reads it from disk and puts it in the cache, so later cases
  // for the same file may already be answered from memory.
  for (const Case& c : cases) {
    from_disk.push_back(get(c.target, c.headers, c.method));
    EXPECT_TRUE(from_disk.back().starts_with("HTTP/1.1 " + c.status + " "))
        << c.method << " " << c.target << " " << c.headers << from_disk.back();
  }
  EXPECT_EQ(body(from_disk[0]), pattern(5000, 'a'));
  EXPECT_EQ(body(from_disk[1]), "");
  EXPECT_EQ(body(from_disk[7]), pattern(100, '0').substr(0, 10));
  // "bytes=-5" of 100 bytes means positions 95 to 99.
  EXPECT_EQ(body(from_disk[8]), pattern(100, '0').substr(95));
  EXPECT_NE(from_disk[9].find("Content-Range: bytes */100\r\n"), std::string::npos);
  EXPECT_EQ(body(from_disk[15]), pattern(70000, 'A'));
  // Both ends are included: 65530 to 65545 is 16 bytes.
  EXPECT_EQ(body(from_disk[16]), pattern(70000, 'A').substr(65530, 16));
  // page.html, both index files and hundred.bin; big.bin is over the limit.
  EXPECT_EQ(cache_->held_files(), 4u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Compares the whole answers, status line and headers included.
    EXPECT_EQ(get(cases[i].target, cases[i].headers, cases[i].method), from_disk[i])
        << cases[i].method << " " << cases[i].target << " " << cases[i].headers;
  }

  // Other contents of the same size under the same modification time.
  const struct stat page = stat_of(folder_ + "/page.html");
  dir_.file("web-ui/page.html", pattern(5000, 'b'));
  // Size and modification time are the old ones again, so only the change time tells the two
  // apart.
  set_mtime(folder_ + "/page.html", page.st_mtim);
  EXPECT_EQ(body(get("/config/web-ui/page.html")), pattern(5000, 'b'));
  // Asked again to show that the first answer left no old contents behind.
  EXPECT_EQ(body(get("/config/web-ui/page.html")), pattern(5000, 'b'));
  // Another file renamed over it.
  dir_.file("web-ui/new.bin", pattern(100, '5'));
  // Same size and time as hundred.bin, so after the rename neither of them shows the swap.
  set_mtime(folder_ + "/new.bin", 1577934245);
  ASSERT_EQ(std::rename((folder_ + "/new.bin").c_str(), (folder_ + "/hundred.bin").c_str()), 0);
  EXPECT_EQ(body(get("/config/web-ui/hundred.bin", "Range: bytes=0-9\r\n")),
            pattern(100, '5').substr(0, 10));
  // Removed; replaced by a folder.
  ASSERT_EQ(::unlink((folder_ + "/index.html").c_str()), 0);
  EXPECT_TRUE(get("/config/web-ui/").starts_with("HTTP/1.1 404 Not Found\r\n"));
  ASSERT_EQ(::unlink((folder_ + "/sub/index.html").c_str()), 0);
  // A folder named index.html can be opened for reading, and it is the check of the opened file's
  // kind that makes this a 404.
  std::filesystem::create_directory(folder_ + "/sub/index.html");
  EXPECT_TRUE(get("/config/web-ui/sub/").starts_with("HTTP/1.1 404 Not Found\r\n"));
  // Grown over the limit.
  dir_.file("web-ui/page.html", pattern(70000, 'c'));
  // Too large for the cache now, so the old entry must give way to a read from disk.
  EXPECT_EQ(body(get("/config/web-ui/page.html")), pattern(70000, 'c'));
  // Everything changed was dropped, and the files changed just now are not taken in yet.
  EXPECT_EQ(cache_->held_files(), 0u);
}

// Sends dates around the modification time: the same second or a later one gives 304, one second
// earlier gives 200.
TEST_F(WebUiTest, DatesInAllThreeFormsAreRead) {
  // hundred.bin was last modified on Thu, 02 Jan 2020 03:04:05 GMT.
  struct Case {
    std::string header, date, status;
  };
  // The malformed If-Unmodified-Since would be a 412 if it were read as 2000 or any year before
  // the file, so 200 shows that it is ignored. "02-Jan-2020" fails because a space must follow two
  // digits of the year.
  const std::vector<Case> cases = {
      {"If-Modified-Since", "Thu, 02 Jan 2020 03:04:05 GMT", "304"},
      {"If-Modified-Since", "Thursday, 02-Jan-20 03:04:05 GMT", "304"},
      {"If-Modified-Since", "Thu Jan  2 03:04:05 2020", "304"},
      {"If-Modified-Since", "Friday, 01-Jan-21 00:00:00 GMT", "304"},
      {"If-Modified-Since", "Thu, 02 Jan 2020 03:04:04 GMT", "200"},
      {"If-Modified-Since", "Thursday, 02-Jan-20 03:04:04 GMT", "200"},
      {"If-Modified-Since", "Thu Jan  2 03:04:04 2020", "200"},
      // Two-digit years more than 50 years ahead lie in the past century.
      {"If-Modified-Since", "Tuesday, 01-Jan-80 00:00:00 GMT", "200"},
      {"If-Modified-Since", "Sun Nov 16 08:49:37 2031", "304"},
      {"If-Unmodified-Since", "Wednesday, 01-Jan-20 00:00:00 GMT", "412"},
      {"If-Unmodified-Since", "Wed Jan  1 00:00:00 2020", "412"},
      {"If-Unmodified-Since", "Thu Jan  2 03:04:05 2020", "200"},
      // Not a date in any of the forms: no condition.
      {"If-Modified-Since", "Thu Jan 2 03:04:05 2020", "200"},
      {"If-Modified-Since", "Thursday, 02-Jan-2020 03:04:05 GMT", "200"},
      {"If-Modified-Since", "Thu, 02 Jan 2020 03:04:05 UTC", "200"},
      {"If-Modified-Since", "Thu Jan 32 03:04:05 2020", "200"},
      {"If-Unmodified-Since", "Wed Jan  1 00:00:00 20x0", "200"},
  };
  for (const Case& c : cases) {
    const std::string answer = get("/config/web-ui/hundred.bin", c.header + ": " + c.date + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " "))
        << c.header << ": " << c.date << "\n"
        << answer.substr(0, answer.find("\r\n"));
  }
}

// Opening a FIFO for reading normally blocks until a writer comes. "/fifo" is refused by the first
// stat, but "/pipe/" is a folder at that point, so its index is found out only after the open.
TEST_F(WebUiTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directory(folder_ + "/pipe");
  ASSERT_EQ(::mkfifo((folder_ + "/pipe/index.html").c_str(), 0644), 0);
  // More requests than the pool has threads, then files that must still be served.
  std::vector<std::future<std::string>> answers;
  // Twelve requests against two pool threads, four for the folder and eight for the FIFO: if open
  // blocked, the pool would soon be used up and the two good files would wait as well.
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return get(i % 3 == 0 ? "/config/web-ui/pipe/" : "/config/web-ui/fifo");
    }));
  }
  // launch::async is needed: a deferred call would not start by waiting with a time limit.
  answers.push_back(std::async(std::launch::async, [this] { return get("/config/web-ui/"); }));
  answers.push_back(
      std::async(std::launch::async, [this] { return get("/config/web-ui/cu-doc.html"); }));
  // One deadline for all the requests together, so the wait ends after a minute at most.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool all = true;
  // The wait stands before "&& all", so the later futures are still waited for after one has
  // failed.
  for (auto& a : answers) all = a.wait_until(deadline) == std::future_status::ready && all;
  EXPECT_TRUE(all) << "requests still waiting after a minute";
  // Whatever is stuck in open is let go, so that the test can end.
  for (auto& a : answers) {
    // The destructor of a future from std::async waits for its thread, so a stuck request would
    // hang the test for good.
    while (a.wait_for(50ms) != std::future_status::ready) {
      for (const std::string& p : {fifo, folder_ + "/pipe/index.html"}) {
        // A writer lets a blocked open for reading return. With O_NONBLOCK this open fails at once
        // when nobody is reading, instead of blocking too.
        const int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
    }
  }
  for (std::size_t i = 0; i < 12; ++i) {
    const std::string answer = answers[i].get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << i << ": " << answer;
  }
  // Positions 12 and 13 are the two ordinary files requested after the twelve FIFO requests.
  EXPECT_EQ(body(answers[12].get()), "<html>index</html>");
  EXPECT_EQ(body(answers[13].get()), "<p>doc</p>");
}

}  // namespace
}  // namespace vantel_api::server
