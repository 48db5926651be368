// The frame as a child process: exit codes, what goes to standard output and standard error, and
// the signal waiter.
#include "ingest/cmd/kelv-ingest/frame.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ingest/cmd/kelv-ingest/options.hpp"
#include "ingest/pkg/ingest/common/log.hpp"
#include "libs/dbus/dbus.hpp"
#include "testing/device_namespace.hpp"
#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"

namespace kelv::ingest::cmd {
namespace {

// The program as a child with its standard output and error on pipes; stopped if it outlives the
// test.
kvtest::Child start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = kvtest::Child::spawn(argv, {.env = env, .captureStderr = true});
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : kvtest::Child();
}

// One configured logger for every module, installed once before any thread starts.
TEST(Frame, InstalledLoggerServesEveryModule) {
  const auto configured = std::make_shared<logger::SystemdLogger>(logger::Level::Warning);
  InstallLogger(configured);
  const std::pair<const char*, logger::Logger*> modules[] = {
      {"start-up", &*StartupLog()},
      {"ingest model", &*kelv::ingest::Log()},
  };
  for (const auto& [name, installed] : modules) EXPECT_EQ(installed, configured.get()) << name;
}

const std::string kStub = KV_FRAME_STUB;
const std::string kIngest = KV_INGEST;

const std::string kNoBus = "dbus: cannot connect to the system bus: No such file or directory";

TEST(Frame, EndsBeforeTheDaemonStarts) {
  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;  // "usage" for the usage text alone, "<line> usage" for a line before it
  };
  const Row rows[] = {
      {{"-log-level", "5"}, 1, "<3>Unsupported log-level '5'\n\n", "usage"},
      {{"-log-format", "3", "-log-level", "9"}, 1, "<3>Unsupported log-level '9'\n\n", "usage"},
      {{"-log-format=3"}, 1, "<3>Unsupported log-format '3'\n\n", "usage"},
      {{"-log-level", "-9223372036854775808"},
       1,
       "<3>Unsupported log-level '-9223372036854775808'\n\n",
       "usage"},
      {{"-foo"}, 2, "", "flag provided but not defined: -foo\nusage"},
      {{"-segmentperiod", "9223372036854775808"},
       2,
       "",
       "invalid value \"9223372036854775808\" for flag -segmentperiod: value out of range\nusage"},
      {{"-h"}, 0, "", "usage"},
      {{"--help", "-foo"}, 0, "", "usage"},
      // A bus that cannot be reached: the connection error unchanged.
      {{"GetStatistics", "extra"}, 1, "<4>kelv-ingest: " + kNoBus + "\n", ""},
      {{"-log-level=2", "GetDestinations"}, 1, "<4>kelv-ingest: " + kNoBus + "\n", ""},
      {{"-log-level", "0", "GetStatistics"}, 1, "", ""},
  };
  for (const std::string& program : {kStub, kIngest}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << program << " " << testing::PrintToString(r.args));
      kvtest::Child c =
          start(program, r.args, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
      EXPECT_EQ(c.finish(), r.exit);
      EXPECT_EQ(c.out(), r.out);
      std::string err = r.err;
      if (const size_t u = err.rfind("usage"); u != std::string::npos) {
        err.replace(u, 5, UsageText(program));
      }
      EXPECT_EQ(c.err(), err);
    }
  }
}

// A signal ends the daemon with 0, while the start-up still runs and once it is done.
TEST(Frame, SignalShutsDownWithZero) {
  struct Row {
    int sig;
    std::string startUp;
    std::vector<std::string> args;
    std::string before;  // what the start-up logs before the signal
    std::string line;
  };
  const std::string running = "<6>start-up stub running\n";
  const Row rows[] = {
      {SIGTERM, "block", {}, running, "<6>Received signal: terminated, shutting down\n"},
      {SIGINT, "block", {}, running, "<6>Received signal: interrupt, shutting down\n"},
      {SIGTERM, "return", {}, running, "<6>Received signal: terminated, shutting down\n"},
      {SIGINT, "return", {}, running, "<6>Received signal: interrupt, shutting down\n"},
      {SIGTERM,
       "return",
       {"-configfile", "x.conf"},
       "<4>configfile is not supported (yet)\n" + running,
       "<6>Received signal: terminated, shutting down\n"},
      // Not a sub-command: the daemon starts.
      {SIGTERM,
       "return",
       {"getstatistics"},
       running,
       "<6>Received signal: terminated, shutting down\n"},
      {SIGTERM,
       "return",
       {"-usesessionbus", "false", "GetStatistics"},
       running,
       "<6>Received signal: terminated, shutting down\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.sig << " " << r.startUp << " " << testing::PrintToString(r.args));
    kvtest::Child c = start(kStub, r.args, {"KV_STUB_START_UP=" + r.startUp});
    ASSERT_TRUE(c.waitForOutput(running)) << c.out() << c.err();
    c.signal(r.sig);
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(c.out(), r.before + r.line);
    EXPECT_EQ(c.err(), "");
  }
}

TEST(Frame, TextFormatSignalLine) {
  kvtest::Child c = start(kStub, {"-log-format", "2"});
  ASSERT_TRUE(c.waitForOutput("running\n"));
  c.signal(SIGTERM);
  EXPECT_EQ(c.finish(), 0);
  EXPECT_TRUE(
      c.out().ends_with(" [INFO] kelv-ingest: Received signal: terminated, shutting down\n"))
      << c.out();
}

// The daemon on a private bus: it takes the name without queueing, a second one is refused, a
// signal closes the connection and ends it with 0.
TEST(Daemon, OwnsItsNameOnTheChosenBus) {
  auto ns = kvtest::EnterDeviceNamespace();  // the daemon's fixed FastCGI socket path
  ASSERT_TRUE(ns) << ns.error().text();
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  const std::string none = "unix:path=" + (*bus)->dir() + "/none";
  auto client = dbus::Connection::open(dbus::Bus::Session);
  ASSERT_TRUE(client) << client.error().text();
  const auto owner = [&] { return (*client)->getNameOwner("com.quarn.kelv.ingest"); };

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;  // the bus the daemon must not use is unreachable
  };
  const Row rows[] = {
      {{"-usesessionbus"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + none}},
      {{"-usesessionbus=true", "-destination", "file", "-rootdir", (*bus)->dir()},
       {"DBUS_SYSTEM_BUS_ADDRESS=" + none}},
      {{}, {"DBUS_SESSION_BUS_ADDRESS=" + none}},
  };
  for (Row r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    // Its files stay in the test's directory.
    r.args.insert(r.args.end(),
                  {"-configDir", (*bus)->dir() + "/dest", "-proxyConfigDir", (*bus)->dir() + "/"});
    kvtest::Child first = start(kIngest, r.args, r.env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!owner() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(owner()) << first.out();

    kvtest::Child second = start(kIngest, r.args, r.env);
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.out(), "<3>Dbus name already taken\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(first.out().ends_with("<6>Received signal: terminated, shutting down\n"))
        << first.out();
    EXPECT_EQ(first.err(), "");
    // The name goes with the connection.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (owner() && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(owner());
  }
}

TEST(Daemon, UnreachableBusIsFatal) {
  for (const bool session : {true, false}) {
    const std::string var = session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    kvtest::Child c = start(
        kIngest, session ? std::vector<std::string>{"-usesessionbus"} : std::vector<std::string>{},
        {var + "=unix:path=/nonexistent/bus"});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_TRUE(c.out().starts_with("<3>not possible to connect to Dbus, terminating: "))
        << c.out();
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
