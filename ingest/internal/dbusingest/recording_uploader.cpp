/*
 * Answers the service object's D-Bus calls: it creates recordings as objects below its own path,
 * lists the destinations and gathers statistics. The constructor prepares the Shared state (bus,
 * limit on chunk calls, counters), which each recording object receives as well. RegisterDbus then
 * fixes the object path and exports handlers that capture this object, so it must outlive any call
 * to them. The create calls all end in createRecordingGeneric, which works under one lock and
 * remembers each recording by id and by path.
 */
#include "ingest/internal/dbusingest/recording_uploader.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include "ingest/internal/dbusingest/calls.hpp"
#include "ingest/internal/dbusingest/log.hpp"
#include "ingest/pkg/ingest/recording/id_check.hpp"

namespace kelv::ingest::dbusingest {

namespace in = kelv::ingest;

namespace {

// Derives the limit from the process's soft limit on open descriptors, taking 1024 when that
// cannot be read and the largest 64-bit number when there is none. It is read at construction, so
// a later change of the process limit has no effect.
std::int64_t chunkCallLimitNow() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return ChunkCallLimit(1024);
  return ChunkCallLimit(rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur);
}

}  // namespace

// A null bus is accepted here and only makes RegisterDbus fail. DbusObjectPath stays empty until
// then.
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
  // One limit lives in the shared state, so the chunk calls of all recordings count together
  // rather than per recording. The error text quotes the same number that the limiter enforces.
  s->chunkCalls = std::make_shared<dbus::CallLimit>(
      static_cast<std::size_t>(limit), "org.freedesktop.DBus.Error.Failed",
      fmt::format(
          "too many chunk calls in flight (at most {}): the chunk was not taken, hand it in again",
          limit));
}

RecordingUploader::~RecordingUploader() = default;

// Falls back to the standard path before registration, so createRecordingGeneric has a parent path
// even when it is called first.
std::string RecordingUploader::GetDbusObjectPath() const {
  return DbusObjectPath.empty() ? std::string(kServicePath) : DbusObjectPath;
}

base::Result<std::string> RecordingUploader::RegisterDbus() {
  if (DbusObjectPath.empty()) DbusObjectPath = kServicePath;
  if (!s->bus) return base::fail("no bus connection");
  // The handlers keep copies of this lambda, since the local one is gone when RegisterDbus
  // returns; what they share is the captured object pointer.
  auto create = [this](const std::string& dest, const std::string& id, std::int32_t retention,
                       const dbus::Call& call) {
    auto r = createRecordingGeneric(dest, id, retention);
    if (!r) return answer(call, r.error());
    (void)call.reply(dbus::ObjectPath{*r});
  };
  // The create call that names its destination, under both its names.
  auto createWithDestination = [create](dbus::Call call) {
    // The inner lambda holds the call and create by reference, so it must not be kept beyond this
    // handler's run.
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
                       // The short form carries no destination, so the configured default takes
                       // its place; from there both forms follow the same path.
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
  // The subtree flag makes this interface answer for paths below the service object too. The
  // introspection added next is for the service path itself.
  auto h = s->bus->exportInterface(DbusObjectPath, std::move(iface), {.subtree = true});
  if (!h) return std::unexpected(h.error());
  if (auto i = DbusAddIntrospection(*s->bus, kServiceDocument, DbusObjectPath); !i) {
    Log()->Error("Could not add introspection \n");
    return std::unexpected(i.error());
  }
  return DbusObjectPath;
}

// Checks come first and the maps are written last, after the object is registered, so a refused or
// failed create leaves no entry and the same id can be tried again.
base::Result<std::string> RecordingUploader::createRecordingGeneric(
    const std::string& destinationId, const std::string& recordingId, std::int32_t retentionTime) {
  // Held through the registration: a second create of the same id waits and then finds the first
  // one's path. The mutex is not recursive, so nothing called from here may come back to this
  // method or to GetStatistics.
  std::lock_guard lk(rMu);
  // A known id wins over the other arguments: creating "cam1" with retention 24 and again with 48
  // returns the same path twice, and the recording keeps 24.
  if (auto it = recordings.find(recordingId); it != recordings.end()) {
    Log()->Debug("Recording object {} reused in create\n", it->second);
    return it->second;
  }
  // An id that cannot be a level of the object keys is refused before anything is made for it.
  if (auto ok = in::CheckId("recording id", recordingId); !ok) return std::unexpected(ok.error());
  // Starting from an error lets a null store leave through the same branch as a failed lookup,
  // which also makes the later uses of DispatcherStore valid.
  base::Result<in::DispatcherPtr> dispatcher = base::fail("no dispatcher store");
  if (DispatcherStore) dispatcher = DispatcherStore->CreateDispatcher(destinationId);
  if (!dispatcher) {
    Log()->Warning("destination '{}' is not configured", destinationId);
    return base::failf("destination '{}' is not configured", destinationId);
  }
  // Only a negative retention takes the default: -1 becomes 168, while 0 stays 0. The period below
  // differs, as 0 is replaced there too and 1 is the smallest value kept.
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
  // The recording is moved into the object here, so every check on it has to come before this
  // line.
  auto object = std::make_shared<DbusRecording>(s, std::move(*recording));
  auto registered = object->RegisterDbus(parent);
  if (!registered) return std::unexpected(registered.error());
  recordings[recordingId] = *registered;
  // The key is the path the object reports, while the lookup above uses the path built here. The
  // two must be formed alike, or a clash of paths goes unnoticed.
  pathOwner[*registered] = recordingId;
  objects.push_back(std::move(object));
  return *registered;
}

std::vector<std::string> RecordingUploader::ListRecordingDestinations() {
  return DestStore ? DestStore->ListDestinationIds() : std::vector<std::string>{};
}

// The lock covers only the size of the map and is released before the other sources are asked. The
// counters are loaded one by one, so the figures need not belong to the same instant.
void RecordingUploader::getDbusStatistics(in::Metadata& stats, std::string_view prefix) {
  std::size_t paths = 0;
  {
    std::lock_guard lk(rMu);
    paths = recordings.size();
  }
  // Values become text because the reply is a list of string pairs; prefix "Dbus." gives keys such
  // as "Dbus.CurrentRecordingPaths".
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
    // Without a destination store the list is empty and this is never reached. A destination that
    // yields no pointer is skipped, but its dispatcher is still asked.
    if (in::DestinationPtr dest = DestStore->GetDestination(id)) {
      if (auto uploader = dest->GetUploader()) uploader->GetStatistics(stats, prefix);
    }
    if (DispatcherStore) {
      if (auto d = DispatcherStore->GetDispatcher(id)) (*d)->GetStatistics(stats, prefix);
    }
  }
  getDbusStatistics(stats, "Dbus.");
  // Copies the map out in key order, so the reply is sorted whatever order the sources were asked
  // in.
  return {stats.begin(), stats.end()};
}

}  // namespace kelv::ingest::dbusingest
