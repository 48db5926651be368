#pragma once
// The run-time paths that kelv-ingest fixes on the device (its FastCGI socket below /run, owned
// by the web server's group "www"), private to one test process: a mount namespace of its own
// with an empty /run (a tmpfs) and a group file that holds "www". Every child started afterwards
// shares it, so several tests can run the daemon at once; the machine's /run and /etc/group are
// never touched. Enter it from the test's main thread, before the peers are started.

#include <sys/types.h>

#include "libs/base/error.hpp"

namespace kvtest {

struct DeviceNamespace {
  gid_t wwwGid;  // the id of "www" in the group file of the namespace
};

// Needs the right to make a mount namespace (root); an error otherwise.
base::Result<DeviceNamespace> EnterDeviceNamespace();

}  // namespace kvtest
