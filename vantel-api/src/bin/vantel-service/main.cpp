// vantel-service: the configuration service. Parses the command line, starts the runtime (one
// I/O worker per processor and a pool for blocking file reads), runs the server until SIGINT and
// turns its result into the exit status: 0, 1 with "Error: <quoted text>" for a start-up failure,
// 2 for a refused command line.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/open_files.hpp"
#include "vantel-api/src/server/run_server.hpp"
#include "vantel-api/src/server/server_args.hpp"
#include "vantel-api/src/util/malloc_settings.hpp"
#include "vantel-api/src/util/quoted.hpp"

namespace vantel_api::bin {
namespace {

namespace asio = boost::asio;

// The processors the service may run on: all of them, unless its CPU affinity names fewer.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running (connections, bus threads) are dropped, not drained.
  ::_exit(status);
}

int service_main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it: a write to a closed connection
  // fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  util::apply_malloc_settings();
  // Every connection and every backend call waiting for its slot holds a descriptor.
  if (const auto limit = base::raiseOpenFileLimit(); !limit) {
    std::fprintf(stderr, "Warning: could not raise the open-file limit: %s\n",
                 limit.error().c_str());
  }

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  server::CommandLine command_line = server::parse_command_line(args);
  switch (command_line.outcome) {
    case server::CommandLine::Outcome::Help:
    case server::CommandLine::Outcome::Version:
      std::fputs(command_line.text.c_str(), stdout);
      finish(0);
    case server::CommandLine::Outcome::UsageError:
      std::fputs(command_line.text.c_str(), stderr);
      finish(2);
    case server::CommandLine::Outcome::Run:
      break;
  }

  const unsigned workers = processors();
  // One context per worker thread: a connection stays on its worker, and what one step of a
  // request posts runs next on the same thread instead of waking another.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> worker_contexts;
  std::unique_ptr<asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      worker_contexts.push_back(contexts.back().get());
    }
    blocking = std::make_unique<asio::thread_pool>(std::max(2u, workers));
    threads.reserve(workers);
    for (auto* io : worker_contexts) {
      threads.emplace_back([io] {
        auto guard = asio::make_work_guard(*io);
        server::router::run_guarded(*io);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  for (auto& t : threads) t.detach();

  auto timings = std::make_shared<server::RequestTimings>();
  auto result = server::run_server(
      std::move(command_line.args), timings,
      server::Runtime{*contexts.front(), blocking->get_executor(), worker_contexts});
  if (!result) {
    const std::string line = "Error: " + util::quoted_form(result.error().text()) + "\n";
    std::fputs(line.c_str(), stderr);
    finish(1);
  }
  finish(0);
}

}  // namespace
}  // namespace vantel_api::bin

int main(int argc, char** argv) { return vantel_api::bin::service_main(argc, argv); }
