/*
 * Turns one slice of a recording segment into stored objects: an attributes object, an index
 * object and one object for each chunk file. startSegment has to run before chunks are made,
 * because it sets the key prefix that the ChunkObject constructor reads. CreateChunkObject then
 * fixes a chunk's size, Read or SendTo moves the bytes while advancing one common offset, and
 * uploadFinished gives up the descriptor. Index writes of a slice share an indexWriteOrder, which
 * lets a late write of older content be dropped.
 */
#include "ingest/pkg/ingest/recording/storage_segment.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"

namespace kelv::ingest {

namespace kt = kelvtimestamp;

std::vector<std::string> getKeysFromMap(const Metadata& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // std::map orders by unsigned byte value
  return keys;
}

Metadata track::getAttributes(bool prefixed) const {
  Metadata plain;
  plain["channel"] = channel;
  plain["mimetype"] = mimetype;
  plain["chunkduration"] = fmt::format("{}", chunkduration);
  for (const auto& [k, v] : mediaproperties) plain[k] = v;
  if (!prefixed) return plain;
  Metadata out;
  // Prefixing comes last, so a media property has already replaced a fixed entry of the same name:
  // channel of track "v1" ends up once, as "v1_channel".
  for (const auto& [k, v] : plain) out[trackid + "_" + k] = v;
  return out;
}

std::string attridOf(const std::map<std::string, track>& tracks, const Metadata& metadata) {
  std::string input;
  // Both maps iterate in key order, so equal contents hash alike however they were filled. Only
  // values enter the hash; a track's id merely decides its position.
  for (const auto& [id, t] : tracks) {
    for (const auto& [k, v] : t.getAttributes(false)) input += v;
  }
  for (const auto& [k, v] : metadata) {
    // Segments that differ only in this entry get the same id.
    if (k != "triggertime") input += v;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  // Base64 needs 4 characters for every 3 bytes begun, plus the NUL that EVP_EncodeBlock appends.
  // The 16 bytes of an MD5 give 24 characters, 22 once the two '=' are stripped.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

base::Result<void> IndexFile::guardUpload(const std::function<base::Result<void>()>& put) {
  // Held across put(), so that no other write of this slice can slip in between the comparison and
  // the store.
  std::lock_guard lk(order->mu);
  // With 3 stored, a late 2 is skipped and reported as success. An equal generation still passes,
  // so a write can be repeated.
  if (generation < order->stored) {
    Log()->Debug("Skipping index {} (write {}): a newer one is already stored", getUploadPath(),
                 generation);
    return {};
  }
  auto r = put();
  // Raised only on success: a failed newer write must not cause an older one to be skipped.
  if (r) order->stored = generation;
  return r;
}

StorageSegment::StorageSegment(const RecordingSegment& owner, Time start)
    : recordingSegment(owner),
      retentionTime(owner.GetRecording().RetentionTime()),
      segmentStart(start),
      segmentId(kt::UTCTimeStampNoSeperatorsString(start)),
      upSettings(std::make_shared<uploadSettings>()),
      indexOrder(std::make_shared<indexWriteOrder>()) {
  // Tracks declared now start without an offset; getStorageChunkIndex adds an entry for any other
  // id on first use.
  for (const auto& [id, t] : owner.Tracks()) chunkIndexOffsetTrack[id] = std::nullopt;
}

void StorageSegment::startSegment(Dispatcher& dispatcher) {
  segmentUploadPath = recordingSegment.GetRecording().getUploadPath(segmentStart) + "/" + segmentId;
  (void)dispatcher.PrepareUpload(
      std::make_shared<UploadFile>(segmentUploadPath + "/attributes", getAttributes()), upSettings);
  saveIndexFile(dispatcher);
  Log()->Debug("Storage Segment created, Recording Segment id:'{}', start time: '{}' \n",
               recordingSegment.SegmentId(), kt::PlainString(segmentStart));
}

std::shared_ptr<IndexFile> StorageSegment::indexFile() const {
  std::string key = fmt::format("kelv-storage/index/in/{}_{}.csv",
                                recordingSegment.GetRecording().RecordingID(), segmentId);
  // The metadata is a snapshot, so a later setStop reaches the store only through another call.
  // Each call also uses up a generation, even when only the path is wanted; gaps do no harm
  // because guardUpload compares order alone.
  return std::make_shared<IndexFile>(std::move(key), getIndexAttributes(), indexOrder);
}

void StorageSegment::saveIndexFile(Dispatcher& dispatcher) {
  (void)dispatcher.PrepareUpload(indexFile(), upSettings);
}

std::vector<StorageSegment::probe> StorageSegment::objectsToCheck() const {
  // Times and ids have a fixed width, so the slice start stands for every later one.
  const std::string times = kt::UTCTimeStampNoSeperatorsString(segmentStart);
  const std::string prefix =
      recordingSegment.GetRecording().getUploadPath(segmentStart) + "/" + segmentId;
  std::vector<probe> out;
  out.push_back({"attributes", prefix + "/attributes", getAttributes()});
  Metadata index = getIndexAttributes();
  // While the slice is open this entry is empty, so a full-width time is put in to check the index
  // at its final length.
  index["stoptime"] = times;
  out.push_back({"index", indexFile()->getUploadPath(), std::move(index)});
  for (const auto& [id, t] : recordingSegment.Tracks()) {
    // Only the label is cut to 64 bytes; the key below keeps the whole id.
    out.push_back({fmt::format("chunk (track '{}')", id.size() > 64 ? id.substr(0, 64) : id),
                   fmt::format("{}/{}/{}-{}", prefix, id, times, times),
                   Metadata{{"Starttime", times}, {"Stoptime", times}}});
  }
  return out;
}

Metadata StorageSegment::getAttributes() const {
  Metadata m;
  m["version"] = "1.0";
  m["retentiontime"] = fmt::format("{}", retentionTime);
  m["attrid"] = recordingSegment.GetAttrid();
  // Later assignments win: segment metadata can replace the three entries above, and the prefixed
  // track entries can replace both.
  for (const auto& [k, v] : recordingSegment.GetMetadata()) m[k] = v;
  for (const auto& [id, t] : recordingSegment.Tracks()) {
    for (auto& [k, v] : t.getAttributes(true)) m[k] = v;
  }
  return m;
}

Metadata StorageSegment::getIndexAttributes() const {
  return Metadata{
      {"version", "1.0"},
      {"groupid", recordingSegment.GetRecording().RecordingID()},
      {"segid", segmentId},
      {"mediasource", recordingSegment.SourceDevice()},
      {"attrid", recordingSegment.GetAttrid()},
      {"starttime", kt::UTCTimeStampNoSeperatorsString(segmentStart)},
      {"stoptime", isOpen() ? std::string() : kt::UTCTimeStampNoSeperatorsString(segmentStop)},
      {"retentiontime", fmt::format("{}", retentionTime)},
  };
}

base::Result<std::int64_t> StorageSegment::getStorageChunkIndex(const std::string& trackid,
                                                                std::int64_t index) {
  std::lock_guard lk(mu);
  // The first index to arrive becomes the track's offset, so calls must follow the recorder's
  // order. If 41 comes first it yields 1, 43 then yields 43 - 41 + 1 = 3, and 40 fails.
  auto& offset = chunkIndexOffsetTrack[trackid];
  if (!offset) {
    offset = index;
    return 1;
  }
  if (index < *offset)
    return base::fail("got a chunk index that does not belong to this storage segment");
  return index - *offset + 1;
}

const std::string ChunkObject::adoptedName = "Chunk";

ChunkObject::ChunkObject(StorageSegmentPtr slice, Time start, Time stop, std::string trackid,
                         std::int64_t chunkindex, std::string filename, int fd,
                         std::shared_ptr<const void> keeper)
    : storageSegment(std::move(slice)),
      segmentid(storageSegment->SegmentId()),
      starttime(start),
      stoptime(stop),
      trackid(std::move(trackid)),
      chunkindex(chunkindex),
      filename(std::move(filename)),
      fileDescriptor(fd),
      keeper(std::move(keeper)) {
  // The member trackid is meant here: the parameter of that name has already been moved from.
  finalPath = fmt::format(
      "{}/{}", storageSegment->getUploadPath(),
      fmt::format("{}/{}-{}", this->trackid, kt::UTCTimeStampNoSeperatorsString(starttime),
                  kt::UTCTimeStampNoSeperatorsString(stoptime)));
}

ChunkObject::~ChunkObject() {
  // An object dropped before any worker finished it still gives its descriptor back (a kept one
  // goes with its keeper).
  int fd = fileDescriptor.exchange(-1);
  // A negative fd means uploadFinished already took the descriptor; closing again could hit a
  // number reused for another file.
  if (fd >= 0 && !keeper) ::close(fd);
}

// Always returns an error, which is why callers take error() without testing the result.
base::Result<void> ChunkObject::shortFile() const {
  return base::failf(
      "read {}: the file ended after {} of the {} bytes it held when it was handed in", name(),
      offset, fileSize);
}

base::Result<void> ChunkObject::checkEnd(int fd) const {
  char probe;
  for (;;) {
    // Probes the first byte past the recorded size: for 1000 bytes that is offset 1000, where 0
    // bytes read proves the end.
    ssize_t n = ::pread(fd, &probe, 1, static_cast<off_t>(fileSize));
    if (n == 0) return {};
    if (n > 0) {
      return base::failf(
          "read {}: the file has grown past the {} bytes it held when it was handed in", name(),
          fileSize);
    }
    if (errno == EINTR) continue;
    return std::unexpected(base::Error::fromErrno(fmt::format("read {}", name()), errno));
  }
}

base::Result<std::size_t> ChunkObject::Read(std::span<char> buf) {
  const int fd = fileDescriptor.load();
  if (offset >= fileSize) {
    if (auto end = checkEnd(fd); !end) return std::unexpected(std::move(end.error()));
    return 0;
  }
  // Capped at the recorded size: at offset 900 of 1000, a 256-byte buffer gets at most 100. buf
  // must not be empty, since a zero-length read returns 0 and is taken below for a file that ended
  // early.
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(fileSize - offset, static_cast<std::int64_t>(buf.size())));
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n > 0) {
      offset += n;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return std::unexpected(shortFile().error());
    if (errno == EINTR) continue;
    return std::unexpected(base::Error::fromErrno(fmt::format("read {}", name()), errno));
  }
}

base::Result<bool> ChunkObject::SendTo(int out) {
  const int fd = fileDescriptor.load();
  // One call is asked for at most 1 GiB, so a 2.5 GiB file takes at least three rounds.
  constexpr std::int64_t step = std::int64_t{1} << 30;
  while (offset < fileSize) {
    off_t at = static_cast<off_t>(offset);
    const ssize_t n =
        ::sendfile(out, fd, &at, static_cast<std::size_t>(std::min(step, fileSize - offset)));
    if (n > 0) {
      // sendfile advances the local copy and leaves the descriptor's own position alone. Storing
      // it after each success lets Read continue at the exact byte if a later round returns false.
      offset = at;
      continue;
    }
    if (n == 0) return std::unexpected(shortFile().error());
    if (errno == EINTR) continue;
    // The kernel cannot (or the target failed): Read and the writer's own write go on from here
    // and report what is wrong.
    return false;
  }
  if (auto end = checkEnd(fd); !end) return std::unexpected(std::move(end.error()));
  return true;
}

base::Result<std::int64_t> ChunkObject::Rewind() {
  // Only the chunk's own offset: the descriptor's is shared with the recorder and with every
  // other chunk handed in on the same open file.
  offset = 0;
  return 0;
}

Metadata ChunkObject::getAttributes() const {
  Metadata m;
  // A zero time is left out of the metadata, although the constructor still formats it into the
  // key.
  if (!starttime.IsZero()) m["Starttime"] = kt::UTCTimeStampNoSeperatorsString(starttime);
  if (!stoptime.IsZero()) m["Stoptime"] = kt::UTCTimeStampNoSeperatorsString(stoptime);
  return m;
}

void ChunkObject::uploadFinished() {
  // The exchange lets one caller take the descriptor; repeated calls and the destructor then see
  // -1 and do nothing.
  int fd = fileDescriptor.exchange(-1);
  if (fd < 0) return;
  Log()->Debug("Closing file {}\n", filename);
  if (keeper) {
    keeper.reset();
    return;
  }
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close reports an error; it is never retried.
    auto err = base::Error::fromErrno(fmt::format("close {}", name()), errno);
    Log()->Error("Could not close file {}, ({})\n", filename, err.text());
  }
}

std::shared_ptr<ChunkObject> CreateChunkObject(StorageSegmentPtr slice, Time start, Time stop,
                                               std::string trackid, std::int64_t chunkindex,
                                               std::string filename, int fd,
                                               std::shared_ptr<const void> keeper,
                                               std::int64_t size) {
  auto chunk =
      std::make_shared<ChunkObject>(std::move(slice), start, stop, std::move(trackid), chunkindex,
                                    std::move(filename), fd, std::move(keeper));
  // Zero is a valid size, for an empty file; only a negative one leads to fstat.
  if (size >= 0) {
    chunk->fileSize = size;
    return chunk;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // fileSize stays 0 here, so Read goes straight to checkEnd, where a file that does hold data
    // fails as having grown.
    Log()->Error("Got error from newObject.setup with fd: {}, '{}'", fd,
                 "could not get state of file");
  } else {
    chunk->fileSize = static_cast<std::int64_t>(st.st_size);
  }
  return chunk;
}

}  // namespace kelv::ingest
