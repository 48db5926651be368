/*
 * Exercises safeWrite on real directories and checks both what it returns and what it leaves on
 * disk: the target's bytes and mode, and any stray .tmp files. Cases that need a killed writer or
 * a mount of their own run in a forked child, whose exit status carries the verdict back. The
 * hooks are shared by the whole process, so a test that sets one in the parent puts it back before
 * it checks anything.
 */
#include "ingest/pkg/ingest/config/safe_write.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

using kvtest::slurp;

std::vector<std::string> tmpFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  }
  return out;
}

// Mask 0000 shows the mode just as the writer asked for it, while 0077 would hide a create mode of
// 0666, since 0666 & ~0077 is 0600 as well.
TEST(SafeWrite, ExactModeAndContentUnderAnyUmask) {
  for (mode_t mask : {0000, 0077, 0022}) {
    SCOPED_TRACE(mask);
    kvtest::TempDir dir("kv-safewrite");
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // leaves the function when it fails.
    mode_t old = ::umask(mask);
    auto first = safeWrite(dir.path, "target", "old content");
    // The length is given because a plain C string would end at the NUL: 3 + 1 + 7 = 11 bytes.
    auto second = safeWrite(dir.path, "target", std::string("new\0content", 11));
    ::umask(old);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(slurp(dir.path + "/target"), std::string("new\0content", 11));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(tmpFiles(dir.path).empty());
  }
}

TEST(SafeWrite, Failures) {
  LogCapture log;
  kvtest::TempDir dir("kv-safewrite");
  // No directory: nothing is created.
  auto missing = safeWrite(dir.path + "/absent", "target", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_TRUE(log.has("Could not create the temp file"));

  // A "/" in the name: the rename fails and the complete temporary file stays.
  dir.file("keep", "good");
  // The temporary file goes into dir.path itself and is written in full; only the rename needs the
  // absent directory sub.
  auto slash = safeWrite(dir.path, "sub/target", "complete content");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().code(), ENOENT);
  EXPECT_TRUE(log.has("could not finalize the write operation"));
  auto left = tmpFiles(dir.path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(slurp(left[0]), "complete content");
  EXPECT_TRUE(log.has("Ultimately writing in " + dir.path + "/sub/target"));
}

TEST(SafeWrite, DirectorySyncFailureIsLoggedNotReturned) {
  LogCapture log;
  kvtest::TempDir dir("kv-safewrite");
  detail::safeWriteHooks().syncDirectory = [](int) {
    errno = EIO;
    return -1;
  };
  auto r = safeWrite(dir.path, "target", "content");
  detail::safeWriteHooks().syncDirectory = nullptr;
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(dir.path + "/target"), "content");
  EXPECT_TRUE(log.has("could not sync the directory " + dir.path));
}

// Runs `body` in a child process; its exit status (128 + signal when killed).
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the atexit handlers and the flush of stdio buffers copied from the parent, so the
  // child cannot repeat the parent's output.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(SafeWrite, WriterKilledBeforeTheRenameLeavesTheOldFile) {
  kvtest::TempDir dir("kv-safewrite");
  dir.file("target", "the good old content");
  int status = inChild([&] {
    detail::safeWriteHooks().beforeRename = [] { ::raise(SIGKILL); };
    (void)safeWrite(dir.path, "target", std::string(1 << 20, 'n'));
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(slurp(dir.path + "/target"), "the good old content");
  auto left = tmpFiles(dir.path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(left[0]), 1u << 20);
}

TEST(SafeWrite, FullFileSystemLeavesTheTargetUnchanged) {
  kvtest::TempDir dir("kv-safewrite");
  int status = inChild([&] {
    // A private mount namespace, so the tiny file system is seen by nobody else.
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    // 64 KiB holds the 4-byte target but not the 256 KiB written next. The mount ends with the
    // child's namespace, so the child has to read the target itself and report by exit code.
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    { std::ofstream(dir.path + "/target") << "good"; }
    auto r = safeWrite(dir.path, "target", std::string(256 * 1024, 'x'));
    if (r || r.error().code() != ENOSPC) return 1;
    if (slurp(dir.path + "/target") != "good") return 2;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelv::ingest
