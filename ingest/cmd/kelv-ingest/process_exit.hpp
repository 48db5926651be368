#pragma once
// The way out of kelv-ingest, for the frame and for every module with a fatal path (name taken,
// the start-up steps, the FastCGI listener), and the start-up module's logger that it reports on.

#include <memory>

#include "libs/dbus/dbus.hpp"
#include "libs/kelv/logger/logger.hpp"

namespace kelv::ingest::cmd {

// The start-up module's logger; built in as the journal format at level Info.
logger::ModuleLogger& StartupLog();

// The one way out of the process: closes the daemon's bus connection when one is published, then
// _exit(code). Static destructors never run: the D-Bus, FastCGI and worker threads are still
// live. When two threads exit at once, the first one's code wins and the other waits for it.
[[noreturn]] void Exit(int code);

// Hands the daemon's bus connection to the shutdown. Before this, a shutdown closes nothing.
void PublishBus(std::shared_ptr<dbus::Connection> bus);

}  // namespace kelv::ingest::cmd
