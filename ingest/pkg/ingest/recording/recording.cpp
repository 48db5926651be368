#include "ingest/pkg/ingest/recording/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/recording/id_check.hpp"

namespace kelv::ingest {

namespace kt = kelvtimestamp;

Recording::Recording(std::string id, std::string destinationId, DispatcherLookup dispatchers,
                     std::int32_t retentionTime, std::int64_t segmentPeriod,
                     DispatcherLookup dispatchersNow)
    : recordingGroupID(std::move(id)),
      destinationId(std::move(destinationId)),
      dispatchers(std::move(dispatchers)),
      dispatchersNow(std::move(dispatchersNow)),
      retentionTime(retentionTime),
      segmentPeriod(segmentPeriod) {}

base::Result<RecordingPtr> Recording::New(std::string recordingGroupID, std::string destinationId,
                                          DispatcherLookup dispatchers, std::int32_t retentionTime,
                                          std::int64_t segmentPeriod,
                                          DispatcherLookup dispatchersNow) {
  if (auto ok = CheckId("recording id", recordingGroupID); !ok) return std::unexpected(ok.error());
  if (!dispatchers) return base::fail("recording without a dispatcher lookup");
  return RecordingPtr(new Recording(std::move(recordingGroupID), std::move(destinationId),
                                    std::move(dispatchers), retentionTime, segmentPeriod,
                                    std::move(dispatchersNow)));
}

base::Result<DispatcherPtr> Recording::CurrentDispatcher() const {
  auto d = dispatchers(destinationId);
  if (d && !*d)
    return base::failf("could not find a dispatcher for destination '{}'", destinationId);
  return d;
}

base::Result<DispatcherPtr> Recording::CurrentDispatcherNow() const {
  if (!dispatchersNow) return base::fail("no dispatcher can be had without waiting");
  return dispatchersNow(destinationId);
}

base::Result<void> Recording::AddChunkToQueue(std::shared_ptr<ChunkObject> chunk,
                                              UploadSettingsPtr settings) const {
  auto d = CurrentDispatcher();
  if (!d) return std::unexpected(d.error());
  return (*d)->PrepareUpload(std::move(chunk), std::move(settings));
}

std::string Recording::getUploadPath(const Time& t) const {
  return fmt::format("kelv-storage/recordings/{}/{}", kt::UTCDateString(t.instant),
                     recordingGroupID);
}

RecordingSegment::RecordingSegment(RecordingPtr recording, std::string id, Time starttime,
                                   std::string sourcedevice, Metadata metadata)
    : recording(std::move(recording)),
      id(std::move(id)),
      starttime(starttime),
      sourcedevice(std::move(sourcedevice)),
      metadata(std::move(metadata)) {}

base::Result<RecordingSegmentPtr> RecordingSegment::CreateRecordingSegment(
    RecordingPtr recording, std::string id, std::string_view starttime, std::string sourcedevice,
    Metadata metadata, const std::vector<track>& tracks) {
  for (const auto& t : tracks) {
    if (auto ok = CheckId("track id", t.trackid); !ok) return std::unexpected(ok.error());
    // Its chunks would go below the slice's attributes object.
    if (t.trackid == "attributes" || t.trackid.starts_with("attributes/")) {
      return base::failf(
          "track id '{}' cannot be used in an object key: it is the slice's attributes object",
          t.trackid);
    }
  }
  // An empty or malformed start is not refused: the first slice then starts at the zero instant.
  RecordingSegmentPtr s(new RecordingSegment(std::move(recording), std::move(id),
                                             kt::UTCStringTimeStamp(starttime),
                                             std::move(sourcedevice), std::move(metadata)));
  for (const auto& t : tracks) s->tracks[t.trackid] = t;
  return s;
}

std::vector<std::string> RecordingSegment::getTracks() const {
  std::vector<std::string> ids;
  for (const auto& [k, v] : tracks) ids.push_back(k);
  return ids;
}

std::string RecordingSegment::GetTrackId() const {
  return fmt::format("{}", fmt::join(getTracks(), ":"));
}

std::string RecordingSegment::GetAttrid() const {
  Log()->Debug("GetAttrid");
  std::string attrid = attridOf(tracks, metadata);
  std::string hex;
  for (unsigned char c : attrid) hex += fmt::format("{:02x}", c);
  Log()->Debug("  Hash: '{}'", hex);
  return attrid;
}

StorageSegmentPtr RecordingSegment::getLatestStorageSegment() const {
  std::lock_guard lk(mu);
  return storageSegments.empty() ? nullptr : storageSegments.back();
}

base::Result<std::string> RecordingSegment::GetUploadPath() {
  auto d = recording->CurrentDispatcher();
  if (!d) return std::unexpected(d.error());
  std::lock_guard lk(mu);
  if (!storageSegments.empty()) return storageSegments.back()->getUploadPath();
  auto s = getStorageSegmentTime(starttime, **d);
  if (!s) return base::fail("chunk can not belong to this recording segment");
  return s->getUploadPath();
}

void RecordingSegment::setLastSeenChunkindex(const std::string& trackid, std::int32_t index) {
  if (followsLastSeen(trackid, index)) {
    lastSeenChunkIndexTrack[trackid] = index;
    return;
  }
  std::int32_t& last = lastSeenChunkIndexTrack[trackid];
  if (index > static_cast<std::int64_t>(last) + 1) {
    Log()->Warning(
        "Supplied chunk index {} will create a gap in sequence, last seen index for track {} was "
        "{}",
        index, trackid, last);
    last = index;
  } else {
    // A repeated or late index: the chunk goes on, so a late chunk still lands in the older slice
    // its time selects, where the slice's own index check decides.
    Log()->Warning("the chunk index {} has already been used for track {}", index, trackid);
  }
}

StorageSegmentPtr RecordingSegment::createStorageSegment(const Time& start,
                                                         Dispatcher& dispatcher) {
  auto s = std::make_shared<StorageSegment>(*this, start);
  storageSegments.push_back(s);
  s->startSegment(dispatcher);
  return s;
}

StorageSegmentPtr RecordingSegment::getStorageSegmentTime(const Time& t, Dispatcher& dispatcher) {
  if (storageSegments.empty()) {
    Time first = starttime;
    if (t < first) {
      Log()->Warning("Start time of first chunk in recording segment was before start of segment");
      first = t;
    }
    return createStorageSegment(first, dispatcher);
  }
  bool expired = false;
  if (StorageSegmentPtr s = findStorageSegment(t, expired)) {
    if (!expired) return s;
    s->setStop(t);
    s->saveIndexFile(dispatcher);
    return createStorageSegment(t, dispatcher);
  }
  Log()->Debug("Could not find the correct storage segment for time '{}'",
               kt::UTCTimeStampString(t));
  return nullptr;
}

std::chrono::milliseconds RecordingSegment::slicePeriod() const {
  constexpr std::int64_t maxMs = std::numeric_limits<std::int64_t>::max();
  const std::int64_t period = recording->SegmentPeriod();
  return std::chrono::milliseconds{period > maxMs / 1000    ? maxMs
                                   : period < -maxMs / 1000 ? -maxMs
                                                            : period * 1000};
}

StorageSegmentPtr RecordingSegment::findStorageSegment(const Time& t, bool& expired) const {
  expired = false;
  for (auto it = storageSegments.rbegin(); it != storageSegments.rend(); ++it) {
    const StorageSegment& s = **it;
    if (t < s.Start()) continue;
    if (s.isOpen()) {
      expired = t.instant - s.Start().instant > slicePeriod();
      return *it;
    }
    if (t < s.Stop()) return *it;
  }
  return nullptr;
}

bool RecordingSegment::followsLastSeen(const std::string& trackid, std::int32_t index) const {
  auto it = lastSeenChunkIndexTrack.find(trackid);
  const std::int32_t last = it == lastSeenChunkIndexTrack.end() ? 0 : it->second;
  return last == 0 || index == static_cast<std::int64_t>(last) + 1;
}

namespace {

base::Error strangeIndex(base::Error why) {
  std::string text = fmt::format("got strange chunk index {}", why.text());
  return base::Error(std::move(text), std::move(why));
}

}  // namespace

namespace {

// Read-only, and without blocking on a FIFO; anything but a regular file is refused.
base::Result<int> openChunkFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail("could not open file", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail("could not open file", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail("could not open file");
  }
  return fd;
}

}  // namespace

namespace {

// An id as an error text shows it: at most 64 bytes, cut before a whole UTF-8 character.
std::string cutForText(std::string_view id) {
  constexpr std::size_t most = 64;
  if (id.size() <= most) return std::string(id);
  std::size_t n = most;
  while (n > 0 && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{}...", id.substr(0, n));
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

base::Result<std::optional<RecordingSegment::admitted>> RecordingSegment::admitChunk(
    Dispatcher& dispatcher, const ChunkCall& call, const struct stat* status) {
  using Out = std::optional<admitted>;
  // A thread that may not wait logs nothing: a call it would refuse for its times or its track
  // goes to a thread that may, which refuses it with its log line.
  auto refused = [&](std::string debugLine, std::string text) -> base::Result<Out> {
    if (!call.mayWait) return Out{};
    if (!debugLine.empty()) Log()->Debug("{}", debugLine);
    return base::fail(std::move(text));
  };
  const Time start = kt::UTCStringTimeStamp(call.starttime);
  if (start.IsZero()) {
    return refused(fmt::format("Starttime has an invalid format:'{}'", call.starttime),
                   fmt::format("starttime has an invalid format:'{}'", call.starttime));
  }
  const Time stop = kt::UTCStringTimeStamp(call.stoptime);
  if (stop.IsZero()) {
    return refused(fmt::format("Stoptime has an invalid format:'{}'", call.stoptime),
                   fmt::format("stoptime has an invalid format:'{}'", call.stoptime));
  }
  if (!tracks.contains(call.trackid)) return refused("", "track must be added before used");
  StorageSegmentPtr slice;
  {
    // Held through the slice choice, including the uploads a slice start or roll-over submits:
    // chunks of this segment wait meanwhile, so slices start in time order. A thread that may not
    // wait only tries it, and only the open slice that holds the chunk's time takes the chunk
    // then, with an index that follows the last one: no slice starts or rolls over, and nothing
    // warns.
    std::unique_lock lk(mu, std::defer_lock);
    if (call.mayWait) {
      lk.lock();
    } else {
      bool expired = false;
      if (!lk.try_lock()) return Out{};
      StorageSegmentPtr open = findStorageSegment(start, expired);
      if (!open || expired || !followsLastSeen(call.trackid, call.chunkindex)) return Out{};
    }
    setLastSeenChunkindex(call.trackid, call.chunkindex);
    slice = getStorageSegmentTime(start, dispatcher);
  }
  if (!slice) {
    Log()->Error("Got chunk with time '{}' that can't belong to recording segment '{}', dropping",
                 call.starttime, id);
    return base::fail("chunk can not belong to this recording segment");
  }
  auto index = slice->getStorageChunkIndex(call.trackid, call.chunkindex);
  if (!index) {
    if (call.mayWait) Log()->Debug("Got strange chunk index {}", index.error().text());
    return base::fail(strangeIndex(std::move(index.error())));
  }

  if (const auto* path = std::get_if<std::string>(&call.source)) {
    auto fd = openChunkFile(*path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto chunk = CreateChunkObject(slice, start, stop, call.trackid, *index, *path, *fd);
    Log()->Debug("Created upload chunk ({}) for '{}' \n", *index, *path);
    return admitted{std::move(chunk), std::move(slice)};
  }
  const int fd = std::get<int>(call.source);
  if (fd < 0) return base::fail("could not get a file-handle");
  // A device, pipe or socket has no end or no start to read the chunk from: a worker would copy
  // /dev/zero until the disk is full, or lose a pipe's bytes.
  struct stat st {};
  if (status) {
    st = *status;
  } else if (::fstat(fd, &st) != 0) {
    return base::fail("could not get a file-handle", errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::failf("the descriptor is not a regular file (it is {})", fileKind(st.st_mode));
  }
  // The bus message owns the descriptor it carries: the chunk either keeps the message or works
  // on a duplicate of its own. Both share the file offset with the recorder's descriptor, which
  // is why the chunk reads with an offset of its own.
  int own = fd;
  if (!call.keeper) {
    own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return base::fail("could not get a file-handle", errno);
  }
  // The size is the one of the status read above: the file's status is read once per chunk.
  auto chunk = CreateChunkObject(slice, start, stop, call.trackid, *index, "", own, call.keeper,
                                 static_cast<std::int64_t>(st.st_size));
  Log()->Debug("Created upload chunk ({}) for '{}' \n", *index, fd);
  return admitted{std::move(chunk), std::move(slice)};
}

RecordingSegment::Admission RecordingSegment::Admit(const ChunkCall& call) {
  using Answer = Admission::Answer;
  const int* fd = std::get_if<int>(&call.source);
  const Admission elsewhere{};  // nothing done: the whole call goes to a thread that may wait
  struct stat st {};
  if (!call.mayWait) {
    if (!fd || *fd < 0 || !call.keeper || Log()->Enabled(kelv::logger::Level::Debug))
      return elsewhere;
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return elsewhere;
  }
  // A chunk by path answers the admission's error as it is, a chunk by descriptor wrapped.
  auto refused = [&](base::Error e) {
    if (fd)
      return Admission{Answer::Refused, {}, base::Error::wrap("could not create the chunk", e)};
    Log()->Error("Could not create the chunk");
    return Admission{Answer::Refused, {}, std::move(e)};
  };
  auto dispatcher =
      call.mayWait ? recording->CurrentDispatcher() : recording->CurrentDispatcherNow();
  if (!call.mayWait && (!dispatcher || !*dispatcher)) return elsewhere;
  if (!dispatcher) return refused(std::move(dispatcher.error()));
  auto a = admitChunk(**dispatcher, call, call.mayWait ? nullptr : &st);
  if (!a) return refused(std::move(a.error()));
  if (!*a) return elsewhere;
  std::shared_ptr<ChunkObject> chunk = std::move((*a)->chunk);
  UploadSettingsPtr settings = (*a)->slice->UploadSettings();
  if (call.mayWait) {
    // No lock of the segment is held while the chunk waits for a worker.
    (void)(*dispatcher)->PrepareUpload(std::move(chunk), std::move(settings));
    if (fd) {
      Log()->Debug("Pushed upload chunk for '{}' \n", *fd);
    } else {
      Log()->Debug("Pushed upload chunk for '{}' \n", std::get<std::string>(call.source));
    }
    return {Answer::Taken};
  }
  auto left = (*dispatcher)->PrepareUploadNow(std::move(chunk), std::move(settings));
  if (!left) return {Answer::Taken};
  return {Answer::NeedsThread, [d = std::move(*dispatcher), left = std::move(left)] { left(); }};
}

namespace {

// The call the entry points below make, on a thread that may wait.
RecordingSegment::ChunkCall waitingCall(std::string_view starttime, std::string_view stoptime,
                                        const std::string& trackid, std::int32_t chunkindex,
                                        std::variant<std::string, int> source,
                                        std::shared_ptr<const void> keeper = nullptr) {
  return {std::string(starttime), std::string(stoptime), trackid, chunkindex,
          std::move(source),      std::move(keeper)};
}

base::Result<bool> answerOf(RecordingSegment::Admission a) {
  if (a.answer == RecordingSegment::Admission::Answer::Taken) return false;
  return std::unexpected(a.error ? std::move(*a.error) : base::Error("the chunk was not taken"));
}

base::Result<RecordingSegment::admitted> whole(
    base::Result<std::optional<RecordingSegment::admitted>> a) {
  if (!a) return std::unexpected(std::move(a.error()));
  return std::move(**a);  // a thread that may wait always gets an answer
}

}  // namespace

base::Result<bool> RecordingSegment::AddChunk(std::string_view starttime, std::string_view stoptime,
                                              const std::string& trackid, std::int32_t chunkindex,
                                              const std::string& filename, std::string_view) {
  return answerOf(Admit(waitingCall(starttime, stoptime, trackid, chunkindex, filename)));
}

base::Result<bool> RecordingSegment::AddChunkFd(std::string_view starttime,
                                                std::string_view stoptime,
                                                const std::string& trackid, std::int32_t chunkindex,
                                                int fd, std::string_view,
                                                std::shared_ptr<const void> keeper) {
  return answerOf(
      Admit(waitingCall(starttime, stoptime, trackid, chunkindex, fd, std::move(keeper))));
}

base::Result<RecordingSegment::admitted> RecordingSegment::GetChunk(
    Dispatcher& dispatcher, std::string_view starttime, std::string_view stoptime,
    const std::string& trackid, std::int32_t chunkindex, const std::string& filename) {
  return whole(
      admitChunk(dispatcher, waitingCall(starttime, stoptime, trackid, chunkindex, filename), {}));
}

base::Result<RecordingSegment::admitted> RecordingSegment::GetChunkFd(
    Dispatcher& dispatcher, std::string_view starttime, std::string_view stoptime,
    const std::string& trackid, std::int32_t chunkindex, int fd,
    std::shared_ptr<const void> keeper) {
  return whole(
      admitChunk(dispatcher,
                 waitingCall(starttime, stoptime, trackid, chunkindex, fd, std::move(keeper)), {}));
}

base::Result<void> RecordingSegment::StopSegment(std::string_view stoptimeText) {
  Time stop = kt::UTCStringTimeStamp(stoptimeText);
  if (stop.IsZero()) {
    Log()->Debug("Stoptime has an invalid format:'{}'", stoptimeText);
    return base::failf("stoptime has an invalid format:'{}'", stoptimeText);
  }
  std::shared_ptr<IndexFile> index;
  StorageSegmentPtr newest;
  {
    std::lock_guard lk(mu);
    if (storageSegments.empty()) {
      Log()->Debug("Stopping RecordingSegment with no data:'{}'", id);
      return base::failf("stopping RecordingSegment with no data:'{}'", id);
    }
    newest = storageSegments.back();
    newest->setStop(stop);
    index = newest->indexFile();
  }
  // The stop needs no destination: one that was deleted loses the last index write (logged as
  // lost), but the segment still stops and its objects go.
  auto dispatcher = recording->CurrentDispatcher();
  if (!dispatcher) {
    Log()->Warning("Lost File {} due to '{}'", index->getUploadPath(), dispatcher.error().text());
    return {};
  }
  // The index write order keeps this later content from being overwritten by an earlier write of
  // the same slice that a slower worker may still be doing.
  (void)(*dispatcher)->PrepareUpload(index, newest->UploadSettings());
  return {};
}

base::Result<void> RecordingSegment::CheckObjects(Dispatcher& dispatcher) const {
  StorageSegment probe(*this, starttime);
  for (const auto& [what, key, metadata] : probe.objectsToCheck()) {
    if (auto ok = dispatcher.CheckObject(key, metadata); !ok) {
      const std::string rec = cutForText(recording->RecordingID());
      std::string text =
          id.empty()
              ? fmt::format("the {} object of recording '{}' cannot be stored", what, rec)
              : fmt::format("the {} object of segment '{}' of recording '{}' cannot be stored",
                            what, cutForText(id), rec);
      return base::fail(base::Error::wrap(text, ok.error()));
    }
  }
  return {};
}

base::Result<void> Recording::CheckObjects(Dispatcher& dispatcher) {
  auto bare = RecordingSegment::CreateRecordingSegment(shared_from_this(), "", "", "", {}, {});
  if (!bare) return std::unexpected(bare.error());
  return (*bare)->CheckObjects(dispatcher);
}

}  // namespace kelv::ingest
