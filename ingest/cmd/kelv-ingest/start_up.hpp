#pragma once
// The daemon's start-up sequence, run by the frame once the signal waiter is live.

#include "ingest/cmd/kelv-ingest/options.hpp"

namespace kelv::ingest {

// Takes the daemon's place on the bus. A fatal error ends the process with 1 through `Exit`.
void StartUp(const Options& options);

}  // namespace kelv::ingest
