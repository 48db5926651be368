#include "testing/device_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

namespace {

constexpr const char* kGroupCopy = "/run/.kv-test-group";

}  // namespace

base::Result<DeviceNamespace> EnterDeviceNamespace() {
  if (::unshare(CLONE_NEWNS) != 0)
    return base::fail(base::Error::fromErrno("a private mount namespace", errno));
  // Nothing mounted from here on reaches the machine's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return base::fail(base::Error::fromErrno("private mount propagation", errno));
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    return base::fail(base::Error::fromErrno("a tmpfs on /run", errno));
  // A group of its own when this process may give files any group (root); else its own group,
  // the only one a user namespace may have mapped.
  gid_t gid = 4242;
  {
    const int probe = ::open(kGroupCopy, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (probe < 0) return base::fail(base::Error::fromErrno(kGroupCopy, errno));
    if (::fchown(probe, static_cast<uid_t>(-1), gid) != 0) gid = ::getgid();
    ::close(probe);
  }
  std::ifstream in("/etc/group");
  std::ostringstream groups;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("www:", 0) != 0) groups << line << "\n";
  }
  groups << "www:x:" << gid << ":\n";
  std::ofstream(kGroupCopy, std::ios::trunc) << groups.str();
  if (::mount(kGroupCopy, "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    return base::fail(base::Error::fromErrno("a group file with www", errno));
  return DeviceNamespace{gid};
}

}  // namespace kvtest
