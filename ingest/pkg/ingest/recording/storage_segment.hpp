#pragma once
// Storage segments (period-long slices of a recording segment), the objects they write and their
// keys:
//   kelv-storage/recordings/<date>/<recording id>/<slice id>/attributes        empty, metadata
//   kelv-storage/recordings/<date>/<recording id>/<slice id>/<track>/<start>-<stop>  chunk file
//   kelv-storage/index/in/<recording id>_<slice id>.csv                          empty, metadata
// <date> is the UTC date of the slice start; ids and times are seventeen-digit UTC forms.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pkg/ingest/recording/upload.hpp"
#include "ingest/pkg/kelvtimestamp/kelvtimestamp.hpp"

namespace kelv::ingest {

class RecordingSegment;
using kelvtimestamp::Time;

// The keys of a text map in ascending byte order.
std::vector<std::string> getKeysFromMap(const Metadata& m);

// One declared track of a recording segment.
struct track {
  std::string trackid;
  std::string channel;
  std::string mimetype;
  std::int64_t chunkduration = 0;
  bool hasnonkeyframes = false;  // kept; written to no object
  Metadata mediaproperties;

  // channel, mimetype, chunkduration, then the media properties (which replace a fixed entry of
  // the same name); prefixed, every key gets "<trackid>_" in front.
  Metadata getAttributes(bool prefixed) const;
};

// Unpadded standard base64 of the MD5 of the concatenated values (see RecordingSegment::GetAttrid).
std::string attridOf(const std::map<std::string, track>& tracks, const Metadata& metadata);

// An empty object with metadata: the attributes and index objects.
class UploadFile : public Uploadable {
 public:
  UploadFile(std::string uploadPath, Metadata attributes)
      : uploadPath(std::move(uploadPath)), attributes(std::move(attributes)) {}

  base::Result<std::size_t> Read(std::span<char>) override { return 0; }
  base::Result<std::int64_t> Rewind() override { return 0; }
  Metadata getAttributes() const override { return attributes; }
  std::int64_t getSize() const override { return 0; }
  std::string getUploadPath() const override { return uploadPath; }
  void uploadFinished() override {}

 private:
  std::string uploadPath;
  Metadata attributes;
};

// The index of a slice is written at its start, at a roll-over and at the stop, and the writes may
// be taken by different workers. Every write carries a generation; the writes of one slice run one
// at a time, and one older than what is already stored is skipped, so the newest content stays.
struct indexWriteOrder {
  std::mutex mu;
  std::uint64_t stored = 0;  // generation of the content in the store; 0 for none
  std::atomic<std::uint64_t> issued{0};
};

class IndexFile : public UploadFile {
 public:
  IndexFile(std::string uploadPath, Metadata attributes, std::shared_ptr<indexWriteOrder> order)
      : UploadFile(std::move(uploadPath), std::move(attributes)),
        order(std::move(order)),
        generation(this->order->issued.fetch_add(1) + 1) {}

  base::Result<void> guardUpload(const std::function<base::Result<void>()>& put) override;
  std::uint64_t Generation() const noexcept { return generation; }

 private:
  std::shared_ptr<indexWriteOrder> order;
  std::uint64_t generation;
};

class StorageSegment {
 public:
  // Made, appended and started by RecordingSegment under its lock. `owner` outlives every call
  // that computes metadata: those run only inside the owner's own operations.
  StorageSegment(const RecordingSegment& owner, Time start);

  // Sets the key prefix, then submits the attributes object and then the index object, each
  // returning once a worker has taken it.
  void startSegment(Dispatcher& dispatcher);
  // Submits the index object with the slice's current start and stop.
  void saveIndexFile(Dispatcher& dispatcher);
  std::shared_ptr<IndexFile> indexFile() const;

  Metadata getAttributes() const;
  Metadata getIndexAttributes() const;
  // What this slice writes, as long as it can get: the attributes and index objects (the index
  // with a stop time) and a chunk of each track. Name of the object, key and metadata.
  struct probe {
    std::string what, key;
    Metadata metadata;
  };
  std::vector<probe> objectsToCheck() const;
  // The chunk's index within the slice, from 1 for the first chunk of each track.
  base::Result<std::int64_t> getStorageChunkIndex(const std::string& trackid, std::int64_t index);
  const std::string& getUploadPath() const noexcept { return segmentUploadPath; }

  const std::string& SegmentId() const noexcept { return segmentId; }
  const Time& Start() const noexcept { return segmentStart; }
  // The zero instant while the slice is open. Written and read under the owner's lock.
  const Time& Stop() const noexcept { return segmentStop; }
  void setStop(Time t) noexcept { segmentStop = t; }
  bool isOpen() const noexcept { return segmentStop.IsZero(); }
  const UploadSettingsPtr& UploadSettings() const noexcept { return upSettings; }

 private:
  const RecordingSegment& recordingSegment;
  std::int32_t retentionTime;
  Time segmentStart;
  Time segmentStop;
  std::string segmentId;
  std::string segmentUploadPath;
  UploadSettingsPtr upSettings;
  std::shared_ptr<indexWriteOrder> indexOrder;

  std::mutex mu;  // guards chunkIndexOffsetTrack only
  // The recorder's index of the first chunk of each track in this slice; none until one arrives.
  std::map<std::string, std::optional<std::int64_t>> chunkIndexOffsetTrack;
};

using StorageSegmentPtr = std::shared_ptr<StorageSegment>;

// One chunk file on its way to the store. It owns the descriptor and closes it exactly once, or,
// given a keeper of the descriptor (the bus message it came with), holds that until then instead.
// The data is exactly the file's bytes from its start up to the size it had when the chunk was
// made, read with an offset of the chunk's own: a recorder that hands in one open file several
// times, or moves its offset, changes nothing. A file that has shrunk or grown meanwhile fails
// the read.
class ChunkObject : public Uploadable {
 public:
  ChunkObject(StorageSegmentPtr slice, Time start, Time stop, std::string trackid,
              std::int64_t chunkindex, std::string filename, int fd,
              std::shared_ptr<const void> keeper = nullptr);
  ~ChunkObject() override;
  ChunkObject(const ChunkObject&) = delete;
  ChunkObject& operator=(const ChunkObject&) = delete;

  base::Result<std::size_t> Read(std::span<char> buf) override;
  bool CanSendTo() const override { return true; }
  base::Result<bool> SendTo(int out) override;
  base::Result<std::int64_t> Rewind() override;
  Metadata getAttributes() const override;
  std::int64_t getSize() const override { return fileSize; }
  std::string getUploadPath() const override { return finalPath; }
  void uploadFinished() override;

  const std::string& GetFilename() const noexcept { return filename; }
  const std::string& SegmentId() const noexcept { return segmentid; }

 private:
  friend std::shared_ptr<ChunkObject> CreateChunkObject(StorageSegmentPtr, Time, Time, std::string,
                                                        std::int64_t, std::string, int,
                                                        std::shared_ptr<const void>, std::int64_t);
  // The name in file error texts: the path, or "Chunk" for an adopted descriptor.
  const std::string& name() const noexcept { return filename.empty() ? adoptedName : filename; }
  // The read has reached the size: the file must end there.
  base::Result<void> checkEnd(int fd) const;
  base::Result<void> shortFile() const;

  static const std::string adoptedName;
  StorageSegmentPtr storageSegment;
  std::string segmentid;
  Time starttime, stoptime;
  std::string trackid;
  std::int64_t chunkindex;
  std::string filename;
  std::atomic<int> fileDescriptor;
  // Keeps fileDescriptor open when the chunk does not own it; dropped by whoever takes the
  // descriptor out of fileDescriptor.
  std::shared_ptr<const void> keeper;
  std::int64_t fileSize = 0;
  std::int64_t offset = 0;  // the next byte to read; one worker reads at a time
  std::string finalPath;
};

// Never fails: a file whose status cannot be read is logged and goes on with size 0. `size` is
// the file's size when the caller has just read its status (negative: read it here).
std::shared_ptr<ChunkObject> CreateChunkObject(StorageSegmentPtr slice, Time start, Time stop,
                                               std::string trackid, std::int64_t chunkindex,
                                               std::string filename, int fd,
                                               std::shared_ptr<const void> keeper = nullptr,
                                               std::int64_t size = -1);

}  // namespace kelv::ingest
