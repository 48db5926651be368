#pragma once
// The process frame of kelv-ingest: parse the command line, build and install the logger, run a
// client sub-command or install the signal handling and the daemon's start-up, then block the
// main thread for ever. The process ends only through `Exit`.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ingest/cmd/kelv-ingest/options.hpp"
#include "ingest/cmd/kelv-ingest/process_exit.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/logger/logger.hpp"

namespace kelv::ingest::cmd {

// Installs the one configured logger in every module. Only before any other thread exists.
void InstallLogger(const std::shared_ptr<logger::Logger>& logger);

// What the frame hands off to.
struct Daemon {
  std::function<base::Result<>()> getStatistics;
  std::function<base::Result<>()> getDestinations;
  // The daemon's start-up sequence; a fatal error ends the process through `Exit` itself. It runs
  // with the signal waiter already live, so it may be ended at any point.
  std::function<void(const Options&)> startUp;
};

// Runs everything after `main` has set up the process; never returns.
[[noreturn]] void RunFrame(std::string_view program, std::span<const std::string> args,
                           const Daemon& daemon);

// Writes text to a descriptor in full (the usage text to standard error).
void WriteAll(int fd, std::string_view text);

}  // namespace kelv::ingest::cmd
