/*
 * Keeps destinations in a map by target id and passes changes on to an optional manager that
 * stores them. Both Push and RemoveDestination change the map before they call the manager, so a
 * failure there leaves the map as intended. Lookups hand out shared pointers: a caller can still
 * hold a destination after its removal, by then without its client and with its context ended.
 */
#include "ingest/pkg/ingest/destinations/destination_store.hpp"

#include <fmt/format.h>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

void DestinationStore::Push(DestinationPtr dest, bool persist) {
  if (!dest) return;
  std::lock_guard lk(mutexDests);
  // Replacing only drops the store's reference: the earlier destination is not deactivated and
  // keeps its client for whoever still holds it.
  dests[dest->GetTargetId()] = dest;
  if (persist && FileManager) {
    if (auto r = FileManager->DoPersist(*dest); !r) {
      Log()->Warning("Could not persist destination: {}", r.error().text());
    }
  }
}

bool DestinationStore::IsPresent(const std::string& id) {
  std::lock_guard lk(mutexDests);
  return dests.contains(id);
}

std::vector<std::string> DestinationStore::ListDestinationIds() {
  std::lock_guard lk(mutexDests);
  std::vector<std::string> ids;
  ids.reserve(dests.size());
  for (const auto& [id, d] : dests) ids.push_back(id);
  return ids;
}

DestinationPtr DestinationStore::GetDestination(const std::string& id) {
  std::lock_guard lk(mutexDests);
  auto it = dests.find(id);
  return it == dests.end() ? nullptr : it->second;
}

// Callers have two empty results to tell apart: nullopt means the store was busy, an engaged
// optional with a null pointer means the id is not stored.
std::optional<DestinationPtr> DestinationStore::TryGetDestination(const std::string& id) {
  std::unique_lock lk(mutexDests, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  auto it = dests.find(id);
  return it == dests.end() ? nullptr : it->second;
}

base::Result<void> DestinationStore::RemoveDestination(const std::string& id) {
  std::lock_guard lk(mutexDests);
  auto it = dests.find(id);
  if (it == dests.end()) {
    std::string text = fmt::format("Dest {} not found ", id);
    Log()->Warning("{}", text);
    return base::fail(std::move(text));
  }
  DestinationPtr dest = it->second;
  dest->removeClient();
  dest->deactivate();
  dests.erase(it);
  if (!FileManager) {
    Log()->Debug("No FileManager is configured for DestinationStore");
    return {};
  }
  // The manager's own error text is dropped here. Calling again does not retry the file, as the
  // entry is already erased and the call ends at "not found".
  if (auto r = FileManager->Remove(id); !r) {
    return base::failf("could not remove config file associated to dest {}", id);
  }
  return {};
}

}  // namespace kelv::ingest
