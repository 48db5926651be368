#pragma once
// The daemon's start-up sequence, run by the frame once the signal waiter is live: the bus name,
// the proxy, the destination and dispatcher stores, the default disk, the default destination,
// the D-Bus service object.

#include <cstdint>
#include <string>
#include <utility>

#include "ingest/cmd/kelv-ingest/options.hpp"
#include "libs/base/error.hpp"

namespace kelv::ingest::cmd {

// A fatal error ends the process through `Exit`: 1, or 2 for a destination directory that cannot
// be made.
void StartUp(const Options& options);

// The S3 endpoint "host:port": exactly one ":", a host, a port from 0 to 65535.
base::Result<std::pair<std::string, std::int64_t>> GetHostAndPort(const std::string& endpoint);

}  // namespace kelv::ingest::cmd
