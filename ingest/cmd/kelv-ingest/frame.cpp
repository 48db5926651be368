#include "ingest/cmd/kelv-ingest/frame.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include "ingest/internal/dbusingest/log.hpp"
#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest::cmd {

void InstallLogger(const std::shared_ptr<logger::Logger>& logger) {
  StartupLog().Install(logger);
  kelv::ingest::SetLogger(logger);  // the ingest model
  dbusingest::SetLogger(logger);    // the D-Bus API
}

void WriteAll(int fd, std::string_view text) { logger::WriteLine(fd, text.data(), text.size()); }

namespace {

// Until here SIGINT and SIGTERM keep their default action. Blocked in the main thread before any
// thread exists, they stay blocked in every later thread, so only the waiter receives them.
void startSignalWaiter() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      // strsignal's texts differ between C libraries; these are the names the log has always had.
      StartupLog()->Info("Received signal: {}, shutting down",
                         sig == SIGINT ? "interrupt" : "terminated");
      Exit(0);
    }).detach();
  } catch (const std::exception& e) {
    StartupLog()->Error("could not start the signal waiter: {}", e.what());
    Exit(1);
  }
}

}  // namespace

void RunFrame(std::string_view program, std::span<const std::string> args, const Daemon& daemon) {
  // The command line: a refused one ends here with its diagnostics and exit code.
  const CommandLine cl = ParseCommandLine(program, args);
  if (cl.exitCode) {
    WriteAll(STDERR_FILENO, cl.diagnostics);
    Exit(*cl.exitCode);
  }
  const Options& o = cl.options;

  // The configured logger; a refused level or format has been reported on the built-in logger.
  std::shared_ptr<logger::Logger> log =
      logger::openLog(o.logFormat, o.logLevel, "kelv-ingest", *StartupLog());
  if (!log) {
    WriteAll(STDERR_FILENO, UsageText(program));
    Exit(1);
  }
  // One logger for every module, installed before any thread exists.
  InstallLogger(log);

  // A client sub-command asks the running daemon and ends; it starts nothing of its own.
  if (cl.subcommand) {
    const base::Result<> r = *cl.subcommand == Subcommand::GetStatistics ? daemon.getStatistics()
                                                                         : daemon.getDestinations();
    if (!r) {
      StartupLog()->Warning("kelv-ingest: {}", r.error());
      Exit(1);
    }
    Exit(0);
  }

  // The configuration file option is accepted but not read.
  if (!o.configfile.empty()) StartupLog()->Warning("configfile is not supported (yet)");

  // From here SIGINT or SIGTERM ends the daemon with 0, also while the start-up still runs.
  startSignalWaiter();

  // The start-up (StartUp): the bus connection with the well-known name, the stored proxy, the
  // destination and dispatcher stores with the persisted destinations, the default disk, the
  // default destination, the D-Bus service object and, last, the FastCGI endpoint.
  daemon.startUp(o);

  // All work happens on other threads now; the main thread only waits for the ending signal.
  for (;;) pause();
}

}  // namespace kelv::ingest::cmd
