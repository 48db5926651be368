#pragma once
// The client sub-commands of kelv-ingest: they ask the running daemon over the system bus and
// print its answer on standard output.

#include "libs/base/error.hpp"

namespace kelv::ingest::cmd {

base::Result<> GetStatistics();
base::Result<> GetDestinations();

}  // namespace kelv::ingest::cmd
