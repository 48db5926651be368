#include "ingest/internal/dbusingest/dbus_recording_segment.hpp"

#include <fmt/format.h>

#include "ingest/internal/dbusingest/calls.hpp"
#include "ingest/internal/dbusingest/log.hpp"
#include "libs/kelv/client/channel.hpp"

namespace kelv::ingest::dbusingest {

namespace in = kelv::ingest;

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
