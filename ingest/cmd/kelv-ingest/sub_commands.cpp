#include "ingest/cmd/kelv-ingest/sub_commands.hpp"

namespace kelv::ingest {

// Not built yet: both fail, so the frame reports them like any failed call to the daemon.
base::Result<> GetStatistics() { return base::fail("getStatistics: not available yet"); }
base::Result<> GetDestinations() { return base::fail("getDestinations: not available yet"); }

}  // namespace kelv::ingest
