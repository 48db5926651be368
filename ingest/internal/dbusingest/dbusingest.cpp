#include "ingest/internal/dbusingest/dbusingest.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>

#include "ingest/internal/dbusingest/log.hpp"
#include "ingest/pkg/ingest/recording/id_check.hpp"
#include "libs/kelv/client/channel.hpp"

namespace kelv::ingest::dbusingest {

namespace in = kelv::ingest;

kelv::logger::ModuleLogger& Log() {
  // Never destroyed: detached worker and call threads may still log while the process ends.
  static auto* logger = new kelv::logger::ModuleLogger(kelv::logger::Level::Debug);
  return *logger;
}

// ---------------------------------------------------------------------------------------------
// Paths and figures

std::string SanitizeDbusObjectPathComponent(std::string_view id) {
  if (id.empty()) return ".";
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (id.empty()) return "/";
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  // D-Bus strings are valid UTF-8, so dropping every byte outside the set drops a multi-byte
  // character as a whole.
  std::string out;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '/') {
      out += c;
    }
  }
  return out;
}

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

namespace {

void answer(const dbus::Call& call, const base::Error& e) { (void)call.replyFailed(e.text()); }

std::int64_t chunkCallLimitNow() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return ChunkCallLimit(1024);
  return ChunkCallLimit(rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur);
}

void unknownMethod(const dbus::Call& call) {
  (void)call.replyError(kUnknownMethod, kUnknownMethodText);
}

// Reads the arguments and runs `fn` on them; the layer has checked the signature already, so a
// read error is a fault of the message and answered as a failure.
template <class... T, class F>
void withArgs(const dbus::Call& call, F&& fn) {
  auto a = call.args<T...>();
  if (!a) return answer(call, a.error());
  std::apply(fn, std::move(*a));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service object

RecordingUploader::RecordingUploader(std::shared_ptr<dbus::Connection> bus,
                                     std::shared_ptr<in::DestinationStore> destStore,
                                     std::shared_ptr<in::DispatcherStore> dispatcherStore,
                                     std::int64_t storageSegmentPeriod,
                                     std::string defaultDestinationId)
    : DestStore(std::move(destStore)),
      DispatcherStore(std::move(dispatcherStore)),
      StorageSegmentPeriod(storageSegmentPeriod),
      defaultDestinationId(std::move(defaultDestinationId)),
      s(std::make_shared<Shared>()) {
  s->bus = std::move(bus);
  const std::int64_t limit = chunkCallLimitNow();
  s->chunkCalls = std::make_shared<dbus::CallLimit>(
      static_cast<std::size_t>(limit), "org.freedesktop.DBus.Error.Failed",
      fmt::format(
          "too many chunk calls in flight (at most {}): the chunk was not taken, hand it in again",
          limit));
}

RecordingUploader::~RecordingUploader() = default;

std::string RecordingUploader::GetDbusObjectPath() const {
  return DbusObjectPath.empty() ? std::string(kServicePath) : DbusObjectPath;
}

base::Result<std::string> RecordingUploader::RegisterDbus() {
  if (DbusObjectPath.empty()) DbusObjectPath = kServicePath;
  if (!s->bus) return base::fail("no bus connection");
  auto create = [this](const std::string& dest, const std::string& id, std::int32_t retention,
                       const dbus::Call& call) {
    auto r = createRecordingGeneric(dest, id, retention);
    if (!r) return answer(call, r.error());
    (void)call.reply(dbus::ObjectPath{*r});
  };
  // The create call that names its destination, under both its names.
  auto createWithDestination = [create](dbus::Call call) {
    withArgs<std::string, std::string, std::int32_t>(
        call, [&](std::string dest, std::string id, std::int32_t r) { create(dest, id, r, call); });
  };
  dbus::Interface iface{
      std::string(kServiceInterface),
      {
          {.name = "CreateRecording",
           .in = "si",
           .out = "o",
           .handler =
               [this, create](dbus::Call call) {
                 withArgs<std::string, std::int32_t>(
                     call, [&](std::string id, std::int32_t retention) {
                       create(defaultDestinationId, id, retention, call);
                     });
               }},
          {.name = "CreateRecordingWithDestination",
           .in = "ssi",
           .out = "o",
           .handler = createWithDestination},
          {.name = "CreateRecordingWithStorage",
           .in = "ssi",
           .out = "o",
           .handler = createWithDestination},
          {.name = "GetStatistics",
           .in = "",
           .out = "a(ss)",
           .handler = [this](dbus::Call call) { (void)call.reply(GetStatistics()); }},
          {.name = "ListRecordingDestinations",
           .in = "",
           .out = "as",
           .handler = [this](dbus::Call call) { (void)call.reply(ListRecordingDestinations()); }},
          // Offered by the interface but never implemented.
          {.name = "ListRecordings",
           .in = "",
           .out = "a(oiss)",
           .handler = [](dbus::Call call) { unknownMethod(call); }},
      }};
  auto h = s->bus->exportInterface(DbusObjectPath, std::move(iface), {.subtree = true});
  if (!h) return std::unexpected(h.error());
  if (auto i = DbusAddIntrospection(*s->bus, kServiceDocument, DbusObjectPath); !i) {
    Log()->Error("Could not add introspection \n");
    return std::unexpected(i.error());
  }
  return DbusObjectPath;
}

base::Result<std::string> RecordingUploader::createRecordingGeneric(
    const std::string& destinationId, const std::string& recordingId, std::int32_t retentionTime) {
  std::lock_guard lk(rMu);
  if (auto it = recordings.find(recordingId); it != recordings.end()) {
    Log()->Debug("Recording object {} reused in create\n", it->second);
    return it->second;
  }
  // An id that cannot be a level of the object keys is refused before anything is made for it.
  if (auto ok = in::CheckId("recording id", recordingId); !ok) return std::unexpected(ok.error());
  base::Result<in::DispatcherPtr> dispatcher = base::fail("no dispatcher store");
  if (DispatcherStore) dispatcher = DispatcherStore->CreateDispatcher(destinationId);
  if (!dispatcher) {
    Log()->Warning("destination '{}' is not configured", destinationId);
    return base::failf("destination '{}' is not configured", destinationId);
  }
  const std::int32_t retention = retentionTime < 0 ? 168 : retentionTime;
  const std::int64_t period = StorageSegmentPeriod < 1 ? 3600 : StorageSegmentPeriod;
  auto recording = in::Recording::New(recordingId, destinationId, DispatcherStore->Lookup(),
                                      retention, period, DispatcherStore->LookupNow());
  if (!recording) return std::unexpected(recording.error());
  // An id whose objects the store cannot hold would lose every index write later, unseen.
  if (auto ok = (*recording)->CheckObjects(**dispatcher); !ok) return std::unexpected(ok.error());

  const std::string parent = GetDbusObjectPath();
  const std::string path = parent + "/" + SanitizeDbusObjectPathComponent(recordingId);
  // Two ids with one object path would share one object: the later one is refused instead.
  if (auto it = pathOwner.find(path); it != pathOwner.end()) {
    return base::failf("recording id '{}' has the object path {} of the recording '{}'",
                       recordingId, path, it->second);
  }
  auto object = std::make_shared<DbusRecording>(s, std::move(*recording));
  auto registered = object->RegisterDbus(parent);
  if (!registered) return std::unexpected(registered.error());
  recordings[recordingId] = *registered;
  pathOwner[*registered] = recordingId;
  objects.push_back(std::move(object));
  return *registered;
}

std::vector<std::string> RecordingUploader::ListRecordingDestinations() {
  return DestStore ? DestStore->ListDestinationIds() : std::vector<std::string>{};
}

void RecordingUploader::getDbusStatistics(in::Metadata& stats, std::string_view prefix) {
  std::size_t paths = 0;
  {
    std::lock_guard lk(rMu);
    paths = recordings.size();
  }
  auto put = [&](std::string_view name, auto value) {
    stats[fmt::format("{}{}", prefix, name)] = fmt::format("{}", value);
  };
  put("CurrentRecordingPaths", paths);
  put("CurrentRecordingSegments", s->counters.CurrentRecordingSegments.load());
  put("TotalRecordingSegments", s->counters.TotalRecordingSegments.load());
  put("RemoveRecordingSegmentError", s->counters.RemoveRecordingSegmentError.load());
  put("TotalRecordingSegmentPaths", s->counters.TotalRecordingSegmentPaths.load());
  put("ReuseRecordingSegments", s->counters.ReuseRecordingSegments.load());
  s->outstanding.GetStatistics(stats, prefix);
}

std::vector<std::pair<std::string, std::string>> RecordingUploader::GetStatistics() {
  in::Metadata stats;  // ordered by the bytes of the keys
  for (const std::string& id : ListRecordingDestinations()) {
    const std::string prefix = id + ".";
    if (in::DestinationPtr dest = DestStore->GetDestination(id)) {
      if (auto uploader = dest->GetUploader()) uploader->GetStatistics(stats, prefix);
    }
    if (DispatcherStore) {
      if (auto d = DispatcherStore->GetDispatcher(id)) (*d)->GetStatistics(stats, prefix);
    }
  }
  getDbusStatistics(stats, "Dbus.");
  return {stats.begin(), stats.end()};
}

// ---------------------------------------------------------------------------------------------
// Recording objects

DbusRecording::DbusRecording(std::shared_ptr<Shared> s, in::RecordingPtr recording)
    : s(std::move(s)), recording(std::move(recording)) {}

base::Result<std::string> DbusRecording::RegisterDbus(const std::string& parentPath) {
  dbusObjectPath = parentPath + "/" + SanitizeDbusObjectPathComponent(recording->RecordingID());
  std::weak_ptr<DbusRecording> self = weak_from_this();
  dbus::Interface iface{
      std::string(kRecordingInterface),
      {{.name = "StartNewSegmentWithTracks",
        .in = "sssa{ss}a(sssxba{ss})",
        .out = "o",
        .handler = [self](dbus::Call call) {
          auto me = self.lock();
          if (!me) return unknownMethod(call);
          withArgs<std::string, std::string, std::string, std::map<std::string, std::string>,
                   std::vector<TrackArg>>(
              call, [&](std::string id, std::string start, std::string device,
                        std::map<std::string, std::string> md, std::vector<TrackArg> tracks) {
                auto r = me->StartNewSegmentWithTracks(id, start, device, md, tracks);
                if (!r) return answer(call, r.error());
                (void)call.reply(dbus::ObjectPath{*r});
              });
        }}}};
  auto h = s->bus->exportInterface(dbusObjectPath, std::move(iface), {.subtree = true});
  if (!h) return std::unexpected(h.error());
  exports.push_back(*h);
  auto i = DbusAddIntrospection(*s->bus, kRecordingDocument, dbusObjectPath);
  if (!i) {
    Log()->Warning("Could not add introspection \n");
    return std::unexpected(i.error());
  }
  exports.push_back(*i);
  Log()->Info("Recording object {} registered on DBus \n", dbusObjectPath);
  return dbusObjectPath;
}

base::Result<std::string> DbusRecording::StartNewSegmentWithTracks(
    const std::string& segmentid, const std::string& starttime, const std::string& sourcedevice,
    const std::map<std::string, std::string>& metadata, const std::vector<TrackArg>& tracks) {
  std::lock_guard lk(rMu);
  s->counters.TotalRecordingSegments.fetch_add(1);
  if (auto it = recordingSegments.find(segmentid); it != recordingSegments.end()) {
    Log()->Debug("Recording object {} reused in create\n", it->second->GetDbusObjectPath());
    s->counters.ReuseRecordingSegments.fetch_add(1);
    return it->second->GetDbusObjectPath();
  }
  std::vector<in::track> decoded;
  decoded.reserve(tracks.size());
  for (const auto& [trackid, channel, mimetype, duration, nonkey, props] : tracks) {
    decoded.push_back(in::track{trackid, channel, mimetype, duration, nonkey, props});
  }
  auto segment = in::RecordingSegment::CreateRecordingSegment(recording, segmentid, starttime,
                                                              sourcedevice, metadata, decoded);
  if (!segment) return std::unexpected(segment.error());
  // Metadata, tracks or a source device that make an object the store cannot hold are refused
  // now, not lost at every write. A destination that is gone has no store to ask.
  if (auto d = recording->CurrentDispatcher(); d) {
    if (auto ok = (*segment)->CheckObjects(**d); !ok) return std::unexpected(ok.error());
  }

  const std::string path = dbusObjectPath + "/" + SanitizeDbusObjectPathComponent(segmentid);
  if (auto it = pathOwner.find(path); it != pathOwner.end()) {
    return base::failf("segment id '{}' has the object path {} of the open segment '{}'", segmentid,
                       path, it->second);
  }
  auto object =
      std::make_shared<DbusRecordingSegment>(s, weak_from_this(), std::move(*segment), path);
  Log()->Info("Recording Segment created, id: {}, starttime {}", segmentid, starttime);
  auto registered = object->registerDbus();
  if (!registered) {
    Log()->Error("Could not register recording segment \"{}\" on dbus : {}", segmentid,
                 registered.error().text());
    return std::unexpected(registered.error());
  }
  recordingSegments[segmentid] = object;
  pathOwner[path] = segmentid;
  Log()->Info("Recording Segment registerd: {}", path);
  s->counters.CurrentRecordingSegments.fetch_add(1);
  s->counters.TotalRecordingSegmentPaths.fetch_add(static_cast<std::int32_t>(path.size()));
  return path;
}

void DbusRecording::removeRecordingSegment(const std::string& segmentId,
                                           const DbusRecordingSegment* which) {
  std::lock_guard lk(rMu);
  Log()->Info("Recording segment '{}' removed from dbus recording object '{}'\n", segmentId,
              dbusObjectPath);
  auto it = recordingSegments.find(segmentId);
  if (it == recordingSegments.end() || it->second.get() != which) {
    s->counters.RemoveRecordingSegmentError.fetch_add(1);
  } else {
    pathOwner.erase(it->second->GetDbusObjectPath());
    recordingSegments.erase(it);
  }
  s->counters.CurrentRecordingSegments.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------------
// Recording-segment objects

DbusRecordingSegment::DbusRecordingSegment(std::shared_ptr<Shared> s,
                                           std::weak_ptr<DbusRecording> dbusRecording,
                                           in::RecordingSegmentPtr recordingSegment,
                                           std::string path)
    : s(std::move(s)),
      dbusObjectPath(std::move(path)),
      dbusRecording(std::move(dbusRecording)),
      recordingSegment(std::move(recordingSegment)) {}

namespace {

// The outstanding-chunk count of one chunk call, given back however the call ends.
class outstandingChunk {
 public:
  explicit outstandingChunk(dbusRecordingSegmentStatistics& st) : st(st) { st.addChunk(0); }
  ~outstandingChunk() { st.removeChunk(0); }
  outstandingChunk(const outstandingChunk&) = delete;
  outstandingChunk& operator=(const outstandingChunk&) = delete;

 private:
  dbusRecordingSegmentStatistics& st;
};

}  // namespace

base::Result<std::string> DbusRecordingSegment::registerDbus() {
  auto i = DbusAddIntrospection(*s->bus, kSegmentDocument, dbusObjectPath);
  if (!i) return std::unexpected(i.error());
  // The recording's table owns the segment; the handlers only reach it while it is there (the
  // connection owns the handlers, so a strong reference here would never be given back).
  std::weak_ptr<DbusRecordingSegment> self = weak_from_this();
  dbus::Handler addChunk = [self](dbus::Call call) {
    auto me = self.lock();
    if (!me) return unknownMethod(call);
    withArgs<std::string, std::string, std::string, std::int32_t, std::string, std::string>(
        call, [&](std::string start, std::string stop, std::string track, std::int32_t index,
                  std::string file, std::string keyframe) {
          auto r = me->AddChunk(start, stop, track, index, file, keyframe);
          if (!r) return answer(call, r.error());
          (void)call.reply(*r);
        });
  };
  dbus::Handler addChunkFd = [self](dbus::Call call) {
    auto me = self.lock();
    if (!me) return unknownMethod(call);
    withArgs<std::string, std::string, std::string, std::int32_t, dbus::MessageFd, std::string>(
        call, [&](std::string start, std::string stop, std::string track, std::int32_t index,
                  dbus::MessageFd fd, std::string keyframe) {
          // The chunk works on the message's own descriptor and keeps the message until it is
          // done: one descriptor per chunk, never a copy.
          // The worker that takes the chunk is woken once the answer is out.
          kelv::client::WakeLater wakeAfterAnswer;
          auto r = me->AddChunkFd(start, stop, track, index, fd.fd, keyframe, call.keep());
          if (!r) return answer(call, r.error());
          (void)call.reply(*r);
        });
  };
  dbus::Handler stopSegment = [self](dbus::Call call) {
    auto me = self.lock();
    if (!me) return unknownMethod(call);
    withArgs<std::string>(call, [&](std::string stop) {
      auto r = me->StopSegment(stop);
      if (!r) return answer(call, r.error());
      (void)call.reply();
    });
  };
  // The segment's calls come in on the bus thread itself. A chunk by descriptor that needs no
  // wait is taken there, so that no thread but the worker that takes it is woken for it; every
  // other call, and a chunk that may have to wait, goes on on a handler thread.
  auto elsewhere = [](dbus::Handler h) {
    return [h = std::move(h)](dbus::Call call) { call.handOn(h); };
  };
  dbus::Interface iface{
      std::string(kSegmentInterface),
      {
          {.name = "AddChunk", .in = "sssiss", .out = "b", .handler = elsewhere(addChunk)},
          {.name = "AddChunkFd",
           .in = "sssihs",
           .out = "b",
           .handler =
               [self, addChunkFd](dbus::Call call) {
                 auto me = self.lock();
                 if (!me) return unknownMethod(call);
                 withArgs<std::string, std::string, std::string, std::int32_t, dbus::MessageFd,
                          std::string>(
                     call, [&](std::string start, std::string stop, std::string track,
                               std::int32_t index, dbus::MessageFd fd, std::string) {
                       if (!me->AddChunkFdNow(call, start, stop, track, index, fd.fd))
                         call.handOn(addChunkFd);
                     });
               }},
          {.name = "StopSegment", .in = "s", .out = "", .handler = elsewhere(stopSegment)},
      }};
  auto h = s->bus->exportInterface(
      dbusObjectPath, std::move(iface),
      {.subtree = true, .dispatch = dbus::Dispatch::InPlace, .limit = s->chunkCalls});
  if (!h) {
    s->bus->unexport(*i);
    return std::unexpected(h.error());
  }
  std::lock_guard lk(exportMu);
  introspection = *i;
  methods = *h;
  return dbusObjectPath;
}

base::Result<bool> DbusRecordingSegment::AddChunk(
    const std::string& starttime, const std::string& stoptime, const std::string& trackid,
    std::int32_t chunkindex, const std::string& filename, const std::string& keyframe) {
  outstandingChunk guard(s->outstanding);
  auto r = recordingSegment->AddChunk(starttime, stoptime, trackid, chunkindex, filename, keyframe);
  if (!r) Log()->Warning("AddChunk error = {}\n", r.error().text());
  return r;
}

base::Result<bool> DbusRecordingSegment::AddChunkFd(const std::string& starttime,
                                                    const std::string& stoptime,
                                                    const std::string& trackid,
                                                    std::int32_t chunkindex, int fd,
                                                    const std::string& keyframe,
                                                    std::shared_ptr<const void> keeper) {
  outstandingChunk guard(s->outstanding);
  auto r = recordingSegment->AddChunkFd(starttime, stoptime, trackid, chunkindex, fd, keyframe,
                                        std::move(keeper));
  if (!r) Log()->Warning("AddChunkFd error = {}\n", r.error().text());
  return r;
}

bool DbusRecordingSegment::AddChunkFdNow(const dbus::Call& call, const std::string& starttime,
                                         const std::string& stoptime, const std::string& trackid,
                                         std::int32_t chunkindex, int fd) {
  using Step = in::RecordingSegment::Now::Step;
  auto guard = std::make_shared<outstandingChunk>(s->outstanding);
  kelv::client::WakeLater wakeAfterAnswer;
  auto now =
      recordingSegment->AddChunkFdNow(starttime, stoptime, trackid, chunkindex, fd, call.keep());
  switch (now.step) {
    case Step::NotStarted:
      return false;
    case Step::Done:
      (void)call.reply(false);
      return true;
    case Step::HandOverLeft:
      call.handOn([guard, handOver = std::move(now.handOver)](dbus::Call c) {
        kelv::client::WakeLater wakeAfterAnswer;
        handOver();
        (void)c.reply(false);
      });
      return true;
    case Step::Failed:
      call.handOn([guard, error = std::move(*now.error)](dbus::Call c) {
        Log()->Warning("AddChunkFd error = {}\n", error.text());
        answer(c, error);
      });
      return true;
  }
  return false;
}

base::Result<void> DbusRecordingSegment::StopSegment(const std::string& stoptime) {
  if (auto r = recordingSegment->StopSegment(stoptime); !r) return r;
  if (auto rec = dbusRecording.lock())
    rec->removeRecordingSegment(recordingSegment->SegmentId(), this);
  return unexport();
}

base::Result<void> DbusRecordingSegment::unexport() {
  std::lock_guard lk(exportMu);
  (void)s->bus->unexport(introspection);
  if (!s->bus->unexport(methods))
    return base::failf("object {} is no longer exported", dbusObjectPath);
  return {};
}

}  // namespace kelv::ingest::dbusingest
