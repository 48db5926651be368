#pragma once
// A private message bus for tests: a dbus-daemon of its own, with its own configuration file and
// socket in a fresh temporary directory, never the machine's bus.
//
//   auto bus = kvtest::PrivateBus::start();   // in SetUpTestSuite, or per test
//   ... code under test connects through DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS ...
//   bus.reset();                              // stops the daemon by its pid
//
// While it runs, both bus variables of this process (and so of every child started from it)
// name the private bus; stopping restores their earlier values. The daemon also dies with the
// thread that started it, so a crashed test leaves nothing behind.

#include <sys/types.h>

#include <memory>
#include <string>

#include "libs/base/error.hpp"
#include "testing/subprocess.hpp"

namespace kvtest {

class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> start();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  // "unix:path=<dir>/bus,guid=…" as the daemon printed it.
  const std::string& address() const noexcept { return address_; }
  const std::string& dir() const noexcept { return dir_; }
  pid_t pid() const noexcept { return daemon_.pid(); }

  // Stops the daemon (SIGTERM, then SIGKILL), restores the variables and removes the directory.
  void stop();

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  Child daemon_;
  bool exported_ = false;
  struct Saved {
    bool set = false;
    std::string value;
  } savedSession_, savedSystem_;
};

}  // namespace kvtest
