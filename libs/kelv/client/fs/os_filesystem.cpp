// The operating system's file system, on plain POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libs/kelv/client/fs/filesystem.hpp"

namespace kelv::client::fs {
namespace {

// Runs file and directory operations as direct POSIX calls and turns a failed call's errno into a
// base::Error naming the operation and the path. OsFs holds no state: opening a path hands the new
// descriptor to an OsFile, which owns it until Close or destruction. Once closed, that object
// refuses to read, seek, write, sync or close again, failing with EBADF without a system call.
base::Error sysErr(std::string_view op, const std::string& path, int err) {
  return base::Error::fromErrno(fmt::format("{} {}", op, path), err);
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Releases a descriptor that Close has not, and drops the result because a destructor cannot
  // report it.
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Makes one successful read, which may fill only part of buf, so a caller needing an exact count
  // must loop. Zero means end of file, or an empty buf.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return std::unexpected(sysErr("read", name_, EBADF));
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(sysErr("read", name_, errno));
    }
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (fd_ < 0) return std::unexpected(sysErr("seek", name_, EBADF));
    const off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return std::unexpected(sysErr("seek", name_, errno));
    return r;
  }
  // Succeeds only once all of data is written. On failure an unreported part of it may already be
  // in the file.
  base::Result<void> Write(std::span<const char> data) override {
    if (fd_ < 0) return std::unexpected(sysErr("write", name_, EBADF));
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysErr("write", name_, errno));
      }
      // write may accept less than it was given: if 4 of 10 bytes go through, the next round sends
      // the last 6.
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Result<void> Sync() override {
    if (fd_ < 0) return std::unexpected(sysErr("sync", name_, EBADF));
    if (::fsync(fd_) != 0) return std::unexpected(sysErr("sync", name_, errno));
    return {};
  }
  base::Result<void> Close() override {
    if (fd_ < 0) return std::unexpected(sysErr("close", name_, EBADF));
    const int fd = fd_;
    // Cleared first, so that neither a second Close nor the destructor closes a number that may by
    // then belong to another file.
    fd_ = -1;
    // The descriptor is gone whatever close reports, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(sysErr("close", name_, errno));
    return {};
  }
  const std::string& Name() const override { return name_; }
  int NativeFd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

class OsFs final : public FileSystem {
 public:
  // Follows symbolic links, so a link to a directory counts as a directory; ReadDir describes the
  // link itself.
  base::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysErr("stat", path, errno));
    return FileInfo{static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode)};
  }
  base::Result<void> Mkdir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(sysErr("mkdir", path, errno));
    return {};
  }
  // Recurses to the parent before making the last component: for a/b/c with only a present, it
  // makes a/b and then a/b/c. An existing directory is a success and keeps its mode.
  base::Result<void> MkdirAll(const std::string& path, mode_t mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return std::unexpected(sysErr("mkdir", path, ENOTDIR));
    }
    // With its trailing slash kept, "a/b/" would be split into "a/b" as its own parent.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto r = MkdirAll(p.substr(0, slash), mode); !r) return r;
    }
    if (::mkdir(p.c_str(), mode) != 0) {
      // Saved because lstat may overwrite errno, and the failure to report is that of mkdir.
      const int err = errno;
      // Someone else may have made it in between.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return std::unexpected(sysErr("mkdir", path, err));
    }
    return {};
  }
  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    return OpenFile(path, O_RDONLY, 0);
  }
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                               mode_t mode) override {
    for (;;) {
      // O_CLOEXEC keeps the descriptor from passing to programs started by exec. The mode matters
      // only when flags ask for a file to be created.
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return std::make_unique<OsFile>(fd, path);
      if (errno != EINTR) return std::unexpected(sysErr("open", path, errno));
    }
  }
  base::Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    const int err = errno;
    // unlink refuses a directory with EISDIR on Linux and with EPERM under POSIX; rmdir then
    // removes it if it is empty.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      return std::unexpected(sysErr("remove", path, errno));
    }
    return std::unexpected(sysErr("remove", path, err));
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(sysErr("rename", fmt::format("{} {}", from, to), errno));
    }
    return {};
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return std::unexpected(sysErr("open", path, errno));
    std::vector<DirEntry> out;
    const int dfd = ::dirfd(d);
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // clearing it tells the two apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(d);
          return std::unexpected(sysErr("readdirent", path, err));
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the directory was read
        const int err = errno;
        ::closedir(d);
        return std::unexpected(sysErr("lstat", fmt::format("{}/{}", path, name), err));
      }
      // The name is copied because the next readdir may overwrite the entry.
      out.push_back(DirEntry{std::string(name),
                             FileInfo{static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode)}});
    }
    ::closedir(d);
    // readdir promises no order. Names compare by bytes, so "B" comes before "a".
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
};

}  // namespace

std::shared_ptr<FileSystem> OsFileSystem() { return std::make_shared<OsFs>(); }

}  // namespace kelv::client::fs
