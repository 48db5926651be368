#pragma once
// The in-memory model of what the recorder sends: a Recording, its recording segments with their
// declared tracks, and the admission of chunks into the storage segments that cut a recording
// segment into slices of at most the segment period.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ingest/pkg/ingest/recording/storage_segment.hpp"
#include "ingest/pkg/ingest/recording/upload.hpp"
#include "ingest/pkg/kelvtimestamp/kelvtimestamp.hpp"

namespace kelv::ingest {

// The dispatcher that currently serves a destination id. A recording asks it afresh at every
// admission and stop, so it never goes on handing objects to the dispatcher of a destination that
// has been removed.
using DispatcherLookup =
    std::function<base::Result<DispatcherPtr>(const std::string& destinationId)>;

class Recording : public std::enable_shared_from_this<Recording> {
 public:
  // Refuses a recording id that cannot be a key level (CheckId).
  static base::Result<std::shared_ptr<Recording>> New(
      std::string recordingGroupID, std::string destinationId, DispatcherLookup dispatchers,
      std::int32_t retentionTime, std::int64_t segmentPeriod, DispatcherLookup dispatchersNow = {});

  const std::string& RecordingID() const noexcept { return recordingGroupID; }
  std::int32_t RetentionTime() const noexcept { return retentionTime; }
  std::int64_t SegmentPeriod() const noexcept { return segmentPeriod; }

  base::Result<DispatcherPtr> CurrentDispatcher() const;
  // The same without waiting (see DispatcherStore::LookupNow); an error when it would have to.
  base::Result<DispatcherPtr> CurrentDispatcherNow() const;
  // Whether the store of `dispatcher` can hold the objects of a segment of this recording
  // without metadata, tracks or source device: what the recording id alone decides.
  base::Result<void> CheckObjects(Dispatcher& dispatcher);
  // Hands a chunk with its slice's settings to the current dispatcher.
  base::Result<void> AddChunkToQueue(std::shared_ptr<ChunkObject> chunk,
                                     UploadSettingsPtr settings) const;
  // "kelv-storage/recordings/<UTC date of t>/<recording id>", made afresh for every slice.
  std::string getUploadPath(const Time& t) const;

 private:
  Recording(std::string id, std::string destinationId, DispatcherLookup dispatchers,
            std::int32_t retentionTime, std::int64_t segmentPeriod,
            DispatcherLookup dispatchersNow);

  std::string recordingGroupID;
  std::string destinationId;
  DispatcherLookup dispatchers;
  DispatcherLookup dispatchersNow;  // may be empty: then every admission may wait
  std::int32_t retentionTime;
  std::int64_t segmentPeriod;
};

using RecordingPtr = std::shared_ptr<Recording>;

class RecordingSegment {
 public:
  // Refuses a track id that cannot be a key level (CheckId); a repeated track id replaces the
  // earlier one. Nothing is uploaded yet.
  static base::Result<std::shared_ptr<RecordingSegment>> CreateRecordingSegment(
      RecordingPtr recording, std::string id, std::string_view starttime, std::string sourcedevice,
      Metadata metadata, const std::vector<track>& tracks);

  RecordingSegment(const RecordingSegment&) = delete;
  RecordingSegment& operator=(const RecordingSegment&) = delete;

  // One chunk call as the recorder makes it: its times, its track and index, where its data is
  // (a file by path, or a descriptor that stays the caller's: the chunk works on a duplicate it
  // owns, or, with a `keeper` that keeps the descriptor open (the bus message it came with), on
  // the descriptor itself for as long as it holds the keeper), and whether the calling thread may
  // wait. Only a regular file is taken.
  struct ChunkCall {
    std::string starttime, stoptime, trackid;
    std::int32_t chunkindex = 0;
    std::variant<std::string, int> source;  // the file's path, or a descriptor
    std::shared_ptr<const void> keeper = {};
    bool mayWait = true;
  };
  // What the admission of a chunk call answers. Taken: a worker has the chunk (false is the
  // call's answer). Refused: `error` is the call's answer (a thread that may not wait logs
  // nothing, the thread it hands the answer to does). NeedsThread, only where the call may not
  // wait: with `handOver`, the chunk is admitted and that rest of its hand-over, which may wait,
  // is left for another thread; without, nothing was done, and the whole call goes to a thread
  // that may wait. A thread that may not wait takes only a chunk by descriptor, with a keeper,
  // for the open slice that holds its time, with an index that follows the last one, while no
  // lock is busy and debug lines are off.
  struct Admission {
    enum class Answer { Taken, NeedsThread, Refused } answer = Answer::NeedsThread;
    std::function<void()> handOver = {};
    std::optional<base::Error> error = {};
  };
  Admission Admit(const ChunkCall& call);

  // Admit on a thread that may wait; false on success, once a worker has taken the chunk.
  // keyframe is not used.
  base::Result<bool> AddChunk(std::string_view starttime, std::string_view stoptime,
                              const std::string& trackid, std::int32_t chunkindex,
                              const std::string& filename, std::string_view keyframe);
  base::Result<bool> AddChunkFd(std::string_view starttime, std::string_view stoptime,
                                const std::string& trackid, std::int32_t chunkindex, int fd,
                                std::string_view keyframe,
                                std::shared_ptr<const void> keeper = nullptr);
  base::Result<void> StopSegment(std::string_view stoptime);

  const std::string& SegmentId() const noexcept { return id; }
  const Recording& GetRecording() const noexcept { return *recording; }
  const std::string& SourceDevice() const noexcept { return sourcedevice; }
  const Metadata& GetMetadata() const noexcept { return metadata; }
  const std::map<std::string, track>& Tracks() const noexcept { return tracks; }
  const Time& StartTime() const noexcept { return starttime; }
  // Track ids in ascending byte order, and joined with ":".
  std::vector<std::string> getTracks() const;
  std::string GetTrackId() const;
  // MD5 over every track's metadata values and the segment metadata values except "triggertime".
  std::string GetAttrid() const;
  // The key prefix of the newest slice; with none, the slice for the segment's start is started.
  base::Result<std::string> GetUploadPath();
  StorageSegmentPtr getLatestStorageSegment() const;

  // The admission steps without the hand-over (on a thread that may wait); the dispatcher is the
  // one the call fetched.
  struct admitted {
    std::shared_ptr<ChunkObject> chunk;
    StorageSegmentPtr slice;
  };
  base::Result<admitted> GetChunk(Dispatcher& dispatcher, std::string_view starttime,
                                  std::string_view stoptime, const std::string& trackid,
                                  std::int32_t chunkindex, const std::string& filename);
  base::Result<admitted> GetChunkFd(Dispatcher& dispatcher, std::string_view starttime,
                                    std::string_view stoptime, const std::string& trackid,
                                    std::int32_t chunkindex, int fd,
                                    std::shared_ptr<const void> keeper = nullptr);

  // Whether the store of `dispatcher` can hold every object this segment writes (its attributes,
  // its index, a chunk of each track); the error names the first that it cannot.
  base::Result<void> CheckObjects(Dispatcher& dispatcher) const;

 private:
  RecordingSegment(RecordingPtr recording, std::string id, Time starttime, std::string sourcedevice,
                   Metadata metadata);

  // The admission steps of a call, without its hand-over: its times, its track, its sequence,
  // its slice and its index within the slice, checked in this order, then its file opened or its
  // descriptor adopted (with `status`, the descriptor's status read already). nullopt when a thread
  // that may not wait cannot take it, with nothing done. An index the slice cannot hold is refused
  // on both kinds of thread alike.
  base::Result<std::optional<admitted>> admitChunk(Dispatcher& dispatcher, const ChunkCall& call,
                                                   const struct stat* status);
  void setLastSeenChunkindex(const std::string& trackid, std::int32_t index);      // under mu
  StorageSegmentPtr getStorageSegmentTime(const Time& t, Dispatcher& dispatcher);  // under mu
  // Under mu: the newest slice that holds `t` (the open one holds every later time), or null;
  // `expired` when that is the open slice and `t` lies past its period (a roll-over is due).
  StorageSegmentPtr findStorageSegment(const Time& t, bool& expired) const;
  // Under mu: whether setLastSeenChunkindex takes `index` without a warning.
  bool followsLastSeen(const std::string& trackid, std::int32_t index) const;
  std::chrono::milliseconds slicePeriod() const;
  StorageSegmentPtr createStorageSegment(const Time& start, Dispatcher& dispatcher);  // under mu

  mutable std::mutex mu;  // guards storageSegments, lastSeenChunkIndexTrack and slice stop times
  RecordingPtr recording;
  std::string id;
  Time starttime;
  std::string sourcedevice;
  Metadata metadata;
  std::map<std::string, track> tracks;  // fixed after creation
  std::vector<StorageSegmentPtr> storageSegments;
  std::map<std::string, std::int32_t> lastSeenChunkIndexTrack;
};

using RecordingSegmentPtr = std::shared_ptr<RecordingSegment>;

}  // namespace kelv::ingest
