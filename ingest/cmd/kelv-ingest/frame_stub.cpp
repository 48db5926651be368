// kelv-ingest's frame with a start-up that only announces itself, for the frame's tests. With
// KV_STUB_START_UP=block the start-up never returns, as when a signal arrives while it runs.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/cmd/kelv-ingest/frame.hpp"
#include "ingest/cmd/kelv-ingest/sub_commands.hpp"

int main(int argc, char** argv) {
  using namespace kelv::ingest::cmd;
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  RunFrame(argv[0], args, {GetStatistics, GetDestinations, [](const Options&) {
                             StartupLog()->Info("start-up stub running");
                             const char* mode = std::getenv("KV_STUB_START_UP");
                             if (mode != nullptr && std::string_view(mode) == "block") {
                               for (;;) pause();
                             }
                           }});
}
