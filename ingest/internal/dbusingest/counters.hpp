#pragma once
// The process-wide figures of the D-Bus API (reported behind "Dbus."), the limit of chunk calls in
// flight, and what the objects of one daemon share: the connection, the figures and that limit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "ingest/pkg/ingest/recording/upload.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

// Process-wide figures, reported behind "Dbus.".
struct Counters {
  std::atomic<std::int32_t> CurrentRecordingSegments{0};
  std::atomic<std::int32_t> TotalRecordingSegments{0};
  std::atomic<std::int32_t> RemoveRecordingSegmentError{0};
  std::atomic<std::int32_t> TotalRecordingSegmentPaths{0};
  std::atomic<std::int32_t> ReuseRecordingSegments{0};
};

// Chunk calls in flight (sizes are always 0).
class dbusRecordingSegmentStatistics {
 public:
  void addChunk(std::int64_t size);
  void removeChunk(std::int64_t size);
  void GetStatistics(kelv::ingest::Metadata& stats, std::string_view prefix);

 private:
  std::shared_mutex mu;
  std::int64_t currentChunks = 0, currentData = 0, maxChunks = 0, maxData = 0;
};

// The chunk calls in flight at once that `openFiles` descriptors allow: each holds one while it
// waits for a worker, and calls that are still to be refused hold one each as well; the daemon
// keeps a reserve for its own (the bus, the workers' files, the store and FastCGI connections).
std::int64_t ChunkCallLimit(std::uint64_t openFiles);

// What the objects of one daemon share: the connection, the counters.
struct Shared {
  std::shared_ptr<dbus::Connection> bus;
  Counters counters;
  dbusRecordingSegmentStatistics outstanding;
  // Shared by the chunk methods of every segment object: a call beyond it is refused on arrival.
  std::shared_ptr<dbus::CallLimit> chunkCalls;
};

}  // namespace kelv::ingest::dbusingest
