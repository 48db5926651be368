/*
 * Exports one recording as a D-Bus object and opens its segments as objects below its path. A call
 * enters through the handler set up in RegisterDbus, is decoded by withArgs and ends in
 * StartNewSegmentWithTracks, which checks and registers the segment before it enters it in two
 * tables, by id and by object path. A stopped segment comes back through removeRecordingSegment,
 * which clears both entries under the same mutex, rMu. RegisterDbus has to run first, because
 * segment paths are built on the path it sets, and the object must be owned by a shared_ptr for
 * weak_from_this to work.
 */
#include "ingest/internal/dbusingest/dbus_recording.hpp"

#include <fmt/format.h>

#include "ingest/internal/dbusingest/calls.hpp"
#include "ingest/internal/dbusingest/log.hpp"

namespace kelv::ingest::dbusingest {

namespace in = kelv::ingest;

DbusRecording::DbusRecording(std::shared_ptr<Shared> s, in::RecordingPtr recording)
    : s(std::move(s)), recording(std::move(recording)) {}

base::Result<std::string> DbusRecording::RegisterDbus(const std::string& parentPath) {
  dbusObjectPath = parentPath + "/" + SanitizeDbusObjectPathComponent(recording->RecordingID());
  // The connection owns the handler and this object holds the connection through `s`, so a strong
  // pointer here would be a cycle. A call that comes after the recording is gone gets
  // UnknownMethod.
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
  // Held from the lookup to the table entry: two calls with the same id cannot both miss the
  // table, and the second gets the path of the first.
  std::lock_guard lk(rMu);
  // Counts calls, not segments: it runs before the reuse check and every refusal, so two calls
  // with one id add 2 here and 1 to ReuseRecordingSegments.
  s->counters.TotalRecordingSegments.fetch_add(1);
  // Only the id decides about reuse; the start time, metadata and tracks of the repeated call are
  // ignored.
  if (auto it = recordingSegments.find(segmentid); it != recordingSegments.end()) {
    Log()->Debug("Recording object {} reused in create\n", it->second->GetDbusObjectPath());
    s->counters.ReuseRecordingSegments.fetch_add(1);
    return it->second->GetDbusObjectPath();
  }
  std::vector<in::track> decoded;
  decoded.reserve(tracks.size());
  // The bindings go by position and must keep the order of TrackArg, which is that of the
  // signature (sssxba{ss}).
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
  // Sanitizing deletes characters, so different ids can meet at one path: "a-1" and "a1" both end
  // in "/a1". The later one is refused while the earlier is open.
  if (auto it = pathOwner.find(path); it != pathOwner.end()) {
    return base::failf("segment id '{}' has the object path {} of the open segment '{}'", segmentid,
                       path, it->second);
  }
  auto object =
      std::make_shared<DbusRecordingSegment>(s, weak_from_this(), std::move(*segment), path);
  Log()->Info("Recording Segment created, id: {}, starttime {}", segmentid, starttime);
  // Registered before it enters the tables, so a failure leaves both as they were and the id can
  // be tried again.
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
  // Adds the length of the path, not one per path: "/com/quarn/kelv/ingest/R/a1" adds 27.
  s->counters.TotalRecordingSegmentPaths.fetch_add(static_cast<std::int32_t>(path.size()));
  return path;
}

void DbusRecording::removeRecordingSegment(const std::string& segmentId,
                                           const DbusRecordingSegment* which) {
  std::lock_guard lk(rMu);
  Log()->Info("Recording segment '{}' removed from dbus recording object '{}'\n", segmentId,
              dbusObjectPath);
  auto it = recordingSegments.find(segmentId);
  // The pointer is compared as well as the id, because a newer segment may have been opened under
  // the same id since this one was stopped.
  if (it == recordingSegments.end() || it->second.get() != which) {
    s->counters.RemoveRecordingSegmentError.fetch_add(1);
  } else {
    // Has to come before the erase below, which invalidates `it`.
    pathOwner.erase(it->second->GetDbusObjectPath());
    recordingSegments.erase(it);
  }
  s->counters.CurrentRecordingSegments.fetch_sub(1);
}

}  // namespace kelv::ingest::dbusingest
