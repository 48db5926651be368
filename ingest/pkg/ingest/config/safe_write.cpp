#include "ingest/pkg/ingest/config/safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

namespace detail {
SafeWriteHooks& safeWriteHooks() {
  static SafeWriteHooks hooks;
  return hooks;
}
}  // namespace detail

namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// Closes the descriptor on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Log()->Warning("could not open the directory {} to sync it: {}", dir,
                   base::Error::systemText(errno));
    return;
  }
  FdGuard guard{fd};
  auto hook = detail::safeWriteHooks().syncDirectory;
  int rc = hook != nullptr ? hook(fd) : ::fsync(fd);
  if (rc != 0) {
    Log()->Warning("could not sync the directory {}: {}", dir, base::Error::systemText(errno));
  }
}

}  // namespace

base::Result<void> safeWrite(const std::string& directory, std::string_view name,
                             std::string_view bytes) {
  auto& log = Log();
  const std::string target = joinPath(directory, name);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string temp = joinPath(
      directory,
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + ".tmp");

  // O_EXCL: never reuse a file someone else put under that name.
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    log->Warning("Could not create the temp file");
    return base::fail(base::Error::fromErrno("open " + temp, err));
  }
  FdGuard guard{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    log->Warning("could not stat the temp file");
    return base::fail(base::Error::fromErrno("stat " + temp, err));
  }
  // The open mode is filtered by the umask; the files hold keys and tokens, so set it exactly.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    log->Warning("could not set the permission for the temp file");
    if (::unlink(temp.c_str()) != 0) {
      log->Error("Could not delete temp file upon mod failure");
      std::exit(1);
    }
    return base::fail(base::Error::fromErrno("chmod " + temp, err));
  }

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      log->Error("could not write to temp file");
      return base::fail(base::Error::fromErrno("write " + temp, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    log->Error("could not sync the temp file");
    return base::fail(base::Error::fromErrno("sync " + temp, err));
  }

  if (auto hook = detail::safeWriteHooks().beforeRename) hook();
  log->Debug("Ultimately writing in {}", target);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    log->Error("could not finalize the write operation");
    return base::fail(base::Error::fromErrno("rename " + temp + " " + target, err));
  }
  syncDirectory(directory);
  return {};
}

}  // namespace kelv::ingest
