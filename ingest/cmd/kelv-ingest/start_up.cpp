#include "ingest/cmd/kelv-ingest/start_up.hpp"

namespace kelv::ingest {

// Nothing to start yet: the daemon waits for a signal.
void StartUp(const Options&) {}

}  // namespace kelv::ingest
