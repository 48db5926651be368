/*
 * Runs a dbus-daemon from a filled-in configuration template in a fresh temporary directory and
 * points both bus variables of this process at it. start() fills the object step by step, so an
 * early error return destroys it and stop() undoes just what was done: a non-empty dir_ is a
 * directory to remove, exported_ means variables to restore. A second stop() changes nothing.
 */
#include "testing/private_bus.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/source_dir.hpp"

namespace kvtest {

namespace {

// The bus configuration, shared with with-private-bus.sh; "@DIR@" stands for the bus's directory.
std::string config_template() { return std::string(source_dir()) + "/testing/private-bus.conf"; }

constexpr const char* kVars[] = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"};

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-bus-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(base::Error::fromErrno("private bus: mkdtemp", errno));
  }
  // From here on the destructor removes the directory if a later step fails.
  bus->dir_ = tmpl;
  std::string conf = bus->dir_ + "/bus.conf";
  {
    const std::string config = config_template();
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return base::failf("private bus: cannot read {}", config);
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
      text.replace(at, 5, bus->dir_);
    }
    // The end of this block closes the stream, so the text is written out before the daemon reads
    // it.
    std::ofstream f(conf);
    f << text;
    if (!f) return base::fail("private bus: cannot write the configuration");
  }

  // The daemon's own complaints (such as an fd limit it may not raise) go to its log; it prints
  // its address once it listens.
  auto daemon =
      Child::spawn({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address"},
                   {.stderrFile = bus->dir_ + "/daemon.log"});
  if (!daemon)
    return base::fail(base::Error::wrap("private bus: dbus-daemon did not start", daemon.error()));
  // A daemon that exits early ends the wait at once with an end-of-output error.
  auto address = daemon->readLine(std::chrono::seconds(10));
  if (!address)
    return base::fail(base::Error::wrap("private bus: dbus-daemon did not start", address.error()));
  bus->daemon_ = std::move(*daemon);
  bus->address_ = *address;

  Saved* saved[] = {&bus->savedSession_, &bus->savedSystem_};
  for (int i = 0; i < 2; ++i) {
    // A variable that was unset keeps set == false, so stop() unsets it again instead of leaving
    // it empty.
    if (const char* v = getenv(kVars[i])) *saved[i] = {true, v};
    setenv(kVars[i], bus->address_.c_str(), 1);
  }
  bus->exported_ = true;
  return bus;
}

void PrivateBus::stop() {
  // The daemon goes first, as its log lies in the directory removed below.
  daemon_.stop();
  if (exported_) {
    exported_ = false;
    const Saved* saved[] = {&savedSession_, &savedSystem_};
    for (int i = 0; i < 2; ++i) {
      if (saved[i]->set) {
        setenv(kVars[i], saved[i]->value.c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
  }
  if (!dir_.empty()) {
    // The error_code form does not throw, which matters because the destructor comes through here.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

PrivateBus::~PrivateBus() { stop(); }

}  // namespace kvtest
