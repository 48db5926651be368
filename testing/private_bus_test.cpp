/*
 * Checks the private bus from outside: the daemon's own pid reply and Python clients show that
 * children reach it, and the pid, directory and variables are looked at again after it stops. The
 * second test holds the shell wrapper to the same behaviour and to passing on its command's exit
 * status.
 */
#include "testing/private_bus.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testing/subprocess.hpp"

namespace kvtest {
namespace {

const std::string kPython = "/usr/bin/python3";

std::string env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "<unset>";
}

// Signal 0 only asks whether the pid exists. A zombie still counts as alive, so a false result
// also shows that the child was reaped.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The daemon's pid as the bus itself reports it, asked through busctl.
std::string daemonPidCommand() {
  return "busctl --address=\"$DBUS_SYSTEM_BUS_ADDRESS\" call org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus GetConnectionUnixProcessID s "
         "org.freedesktop.DBus";
}

TEST(PrivateBus, ServesItsAddressToChildrenAndStopsByPid) {
  // One variable starts set and the other unset, so both ways of restoring are covered.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/before", 1);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  // Copies, because the object they come from is gone after the reset below.
  const std::string address = (*bus)->address();
  const std::string dir = (*bus)->dir();
  const pid_t pid = (*bus)->pid();
  EXPECT_EQ(address.rfind("unix:path=" + dir + "/bus,", 0), 0u) << address;
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), address);
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), address);

  // busctl with the explicit address, and a child that only has the inherited variables.
  auto pidReply = run({"sh", "-c", daemonPidCommand()});
  ASSERT_TRUE(pidReply);
  EXPECT_EQ(pidReply->status, 0) << pidReply->err;
  // busctl prints the type before the value, so pid 1234 gives "u 1234".
  EXPECT_EQ(pidReply->out, fmt::format("u {}\n", pid));
  auto py = run({kPython, "-c",
                 "import dbus\n"
                 "for b in (dbus.SessionBus(), dbus.SystemBus()):\n"
                 "    print(b.get_unique_name().startswith(':'))\n"});
  ASSERT_TRUE(py);
  EXPECT_EQ(py->status, 0) << py->err;
  EXPECT_EQ(py->out, "True\nTrue\n");

  bus->reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/before");
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), "<unset>");
}

TEST(PrivateBus, ShellWrapperPassesStatusAndStopsTheDaemon) {
  const std::string wrapper = std::string(KV_SOURCE_DIR) + "/testing/with-private-bus.sh";
  struct Row {
    const char* script;
    int status;
  };
  // The last row's shell kills itself with SIGTERM, signal 15, which is reported as 128 + 15 =
  // 143.
  for (Row row : {Row{"exit 0", 0}, Row{"exit 3", 3}, Row{"kill -TERM $$", 143}}) {
    SCOPED_TRACE(row.script);
    // With the && chain, a failed query or comparison skips the row's script; the pid line stays
    // first in the output.
    std::string script =
        daemonPidCommand() +
        " && test \"$DBUS_SESSION_BUS_ADDRESS\" = \"$DBUS_SYSTEM_BUS_ADDRESS\" && " + row.script;
    auto r = run({wrapper, "sh", "-c", script});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status) << r->err;
    ASSERT_EQ(r->out.rfind("u ", 0), 0u) << r->out;
    pid_t pid = std::atoi(r->out.c_str() + 2);
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(alive(pid));
  }
  auto usage = run({wrapper});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 2);
}

}  // namespace
}  // namespace kvtest
