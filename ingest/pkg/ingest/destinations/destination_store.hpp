#pragma once
// The one registry of destinations of kelv-ingest: destination id to Destination. The
// dispatchers, the D-Bus listing and statistics, the FastCGI handlers and the start-up all ask it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "libs/base/error.hpp"

namespace kelv::ingest {

// Where persisted destinations are written. Operations in their slot order.
class ConfigDestManager {
 public:
  virtual ~ConfigDestManager() = default;
  virtual base::Result<void> DoPersist(Destination& dest) = 0;
  // The bytes of the next stored configuration; none when there are no more.
  virtual std::optional<std::string> GetNextBlob() = 0;
  // Whether the stored configurations could be listed.
  virtual bool LoadDestinations() = 0;
  virtual base::Result<void> Remove(const std::string& id) = 0;
};

class DestinationStore {
 public:
  explicit DestinationStore(std::shared_ptr<ConfigDestManager> fileManager = nullptr)
      : FileManager(std::move(fileManager)) {}
  DestinationStore(const DestinationStore&) = delete;
  DestinationStore& operator=(const DestinationStore&) = delete;

  // Stores under GetTargetId, replacing a destination of that id. With `persist` and a manager
  // the destination is also written; a failed write is logged and the destination stays stored.
  void Push(DestinationPtr dest, bool persist);
  bool IsPresent(const std::string& id);
  // In no defined order.
  std::vector<std::string> ListDestinationIds();
  DestinationPtr GetDestination(const std::string& id);
  // The same without waiting: nullopt while another thread holds the store (it may be writing a
  // destination's file).
  std::optional<DestinationPtr> TryGetDestination(const std::string& id);
  // Drops the client, ends the context and forgets the destination, then removes its file. The
  // destination is gone from the store also when its file cannot be removed.
  base::Result<void> RemoveDestination(const std::string& id);

  std::shared_ptr<ConfigDestManager> fileManager() const { return FileManager; }

 private:
  // Held for the whole of each operation above, also while a destination is written or its
  // client removed. Taken after the dispatcher store's lock and before a destination's own.
  std::mutex mutexDests;
  std::map<std::string, DestinationPtr> dests;
  std::shared_ptr<ConfigDestManager> FileManager;
};

}  // namespace kelv::ingest
