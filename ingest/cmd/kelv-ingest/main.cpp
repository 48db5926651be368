// kelv-ingest: the recording-ingest daemon, and its own command-line client.
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/frame.hpp"
#include "ingest/cmd/kelv-ingest/start_up.hpp"
#include "ingest/cmd/kelv-ingest/sub_commands.hpp"

int main(int argc, char** argv) {
  using namespace kelv::ingest::cmd;
  // For the whole process, before any thread exists: the FastCGI responder writes to sockets
  // that the web server may already have closed.
  signal(SIGPIPE, SIG_IGN);
  // glibc gives threads that allocate at the same time arenas of their own, up to eight per
  // processor, and each keeps the pages it once used: the upload workers of every destination
  // would hold them after a burst, beyond the daemon's budget of megabytes, for no gain.
#ifdef M_ARENA_MAX
  if (std::getenv("GLIBC_TUNABLES") == nullptr && std::getenv("MALLOC_ARENA_MAX") == nullptr)
    ::mallopt(M_ARENA_MAX, 2);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    RunFrame(argc > 0 ? argv[0] : "kelv-ingest", args, {GetStatistics, GetDestinations, StartUp});
  } catch (const std::exception& e) {
    StartupLog()->Error("kelv-ingest: {}", e.what());
    Exit(1);
  }
}
