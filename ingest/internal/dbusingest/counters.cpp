#include "ingest/internal/dbusingest/counters.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelv::ingest::dbusingest {

namespace in = kelv::ingest;

void dbusRecordingSegmentStatistics::addChunk(std::int64_t size) {
  std::unique_lock lk(mu);
  maxChunks = std::max(maxChunks, ++currentChunks);
  currentData += size;
  maxData = std::max(maxData, currentData);
}

void dbusRecordingSegmentStatistics::removeChunk(std::int64_t size) {
  std::unique_lock lk(mu);
  --currentChunks;
  currentData -= size;
}

void dbusRecordingSegmentStatistics::GetStatistics(in::Metadata& stats, std::string_view prefix) {
  std::unique_lock lk(mu);
  stats[fmt::format("{}CurrentOutstandingChunks", prefix)] = fmt::format("{}", currentChunks);
  stats[fmt::format("{}CurrentOutstandingChunkData", prefix)] = fmt::format("{}", currentData);
  stats[fmt::format("{}MaxOutstandingChunks", prefix)] = fmt::format("{}", maxChunks);
  stats[fmt::format("{}MaxOutstandingChunkData", prefix)] = fmt::format("{}", maxData);
}

std::int64_t ChunkCallLimit(std::uint64_t openFiles) {
  constexpr std::uint64_t reserve = 256;  // the daemon's own descriptors
  constexpr std::int64_t most = 4096;     // each call in flight also holds a thread
  constexpr std::int64_t least = 8;
  // A quarter of the rest: as many again may be arriving meanwhile, all read from the bus before
  // they are refused, with room to spare.
  if (openFiles <= reserve + 4 * least) return least;
  return std::min<std::int64_t>(most, static_cast<std::int64_t>((openFiles - reserve) / 4));
}

}  // namespace kelv::ingest::dbusingest
