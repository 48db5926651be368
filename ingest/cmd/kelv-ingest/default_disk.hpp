#pragma once
// The device's default disk as a file destination: its id and mount point come from the storage
// manager, its directory tree below the mount point from another program, which we wait for.

#include <memory>
#include <string>

#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "libs/base/error.hpp"

namespace kelv::ingest::cmd {

struct DefaultDisk {
  std::string diskId;
  std::string mountPoint;
};

// Asks the storage manager on the system bus, 16 times at most, a second apart.
base::Result<DefaultDisk> getDefaultDisk();
// The file destination below the mount point, once its bucket directory exists.
base::Result<kelv::ingest::DestinationPtr> getDefaultDiskDestination(const std::string& bucket);
// Stores it (not persisted) with its Uploader and returns its id.
base::Result<std::string> createDefaultDiskDestination(kelv::ingest::DestinationStore& store);

}  // namespace kelv::ingest::cmd
