#pragma once
// The daemon's start-up sequence, run by the frame once the signal waiter is live. For now it
// only takes the daemon's place on the bus; the daemon then waits for a signal.

#include "ingest/cmd/kelv-ingest/options.hpp"

namespace kelv::ingest {

// A fatal error ends the process with 1 through `Exit`.
void StartUp(const Options& options);

}  // namespace kelv::ingest
