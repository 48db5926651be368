#include "ingest/cmd/kelv-ingest/process_exit.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kelv::ingest::cmd {
namespace {

std::mutex busMutex;
std::shared_ptr<dbus::Connection> publishedBus;

}  // namespace

logger::ModuleLogger& StartupLog() {
  static logger::ModuleLogger log(logger::Level::Info);
  return log;
}

void PublishBus(std::shared_ptr<dbus::Connection> bus) {
  const std::lock_guard lock(busMutex);
  publishedBus = std::move(bus);
}

void Exit(int code) {
  static std::atomic_flag exiting;
  if (exiting.test_and_set()) {
    for (;;) pause();  // another thread is already on its way out with its own code
  }
  std::shared_ptr<dbus::Connection> bus;
  {
    const std::lock_guard lock(busMutex);
    bus = publishedBus;
  }
  // The connection closes under its own bus mutex, so no reply is being written meanwhile.
  if (bus && !bus->close()) StartupLog()->Debug("Error while closing connection to dbus\n");
  _exit(code);
}

}  // namespace kelv::ingest::cmd
