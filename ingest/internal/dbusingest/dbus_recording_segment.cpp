#include "ingest/internal/dbusingest/dbus_recording_segment.hpp"

#include <fmt/format.h>

#include <optional>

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
  using Chunk = in::RecordingSegment::ChunkCall;
  // A chunk by path is never taken on the bus thread (opening a file may wait), so it goes on at
  // once; a chunk by descriptor is answered there when it needs no wait.
  dbus::Handler addChunk = [self](dbus::Call call) {
    auto me = self.lock();
    if (!me) return unknownMethod(call);
    withArgs<std::string, std::string, std::string, std::int32_t, std::string, std::string>(
        call, [&](std::string start, std::string stop, std::string track, std::int32_t index,
                  std::string file, std::string) {
          me->AddChunk(call, Chunk{std::move(start), std::move(stop), std::move(track), index,
                                   std::move(file)});
        });
  };
  dbus::Handler addChunkFd = [self](dbus::Call call) {
    auto me = self.lock();
    if (!me) return unknownMethod(call);
    withArgs<std::string, std::string, std::string, std::int32_t, dbus::MessageFd, std::string>(
        call, [&](std::string start, std::string stop, std::string track, std::int32_t index,
                  dbus::MessageFd fd, std::string) {
          // The chunk works on the message's own descriptor and keeps the message until it is
          // done: one descriptor per chunk, never a copy.
          me->AddChunk(call, Chunk{std::move(start), std::move(stop), std::move(track), index,
                                   fd.fd, call.keep()});
        });
  };
  dbus::Handler stopSegment = [self](dbus::Call call) {
    call.handOn([self](dbus::Call c) {
      auto me = self.lock();
      if (!me) return unknownMethod(c);
      withArgs<std::string>(c, [&](std::string stop) {
        auto r = me->StopSegment(stop);
        if (!r) return answer(c, r.error());
        (void)c.reply();
      });
    });
  };
  // The segment's calls come in on the bus thread itself; StopSegment always goes on on a handler
  // thread, so a stuck destination holds up no other call.
  dbus::Interface iface{
      std::string(kSegmentInterface),
      {
          {.name = "AddChunk", .in = "sssiss", .out = "b", .handler = std::move(addChunk)},
          {.name = "AddChunkFd", .in = "sssihs", .out = "b", .handler = std::move(addChunkFd)},
          {.name = "StopSegment", .in = "s", .out = "", .handler = std::move(stopSegment)},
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

void DbusRecordingSegment::AddChunk(const dbus::Call& call, in::RecordingSegment::ChunkCall chunk) {
  using Answer = in::RecordingSegment::Admission::Answer;
  const bool byFd = std::holds_alternative<int>(chunk.source);
  auto failed = [byFd](const dbus::Call& c, const base::Error& e) {
    Log()->Warning("{} error = {}\n", byFd ? "AddChunkFd" : "AddChunk", e.text());
    answer(c, e);
  };
  auto guard = std::make_shared<outstandingChunk>(s->outstanding);
  // The worker that takes the chunk is woken once the answer is out.
  kelv::client::WakeLater wakeAfterAnswer;
  chunk.mayWait = false;
  auto a = recordingSegment->Admit(chunk);
  switch (a.answer) {
    case Answer::Taken:
      (void)call.reply(false);
      return;
    case Answer::Refused:
      call.handOn([guard, failed, error = std::move(*a.error)](dbus::Call c) { failed(c, error); });
      return;
    case Answer::NeedsThread:
      break;
  }
  if (a.handOver) {
    call.handOn([guard, handOver = std::move(a.handOver)](dbus::Call c) {
      kelv::client::WakeLater wakeAfterAnswer;
      handOver();
      (void)c.reply(false);
    });
    return;
  }
  // Nothing was done: the whole call goes on where it may wait, counted there.
  guard.reset();
  chunk.mayWait = true;
  call.handOn([self = weak_from_this(), failed, byFd, chunk = std::move(chunk)](dbus::Call c) {
    auto me = self.lock();
    if (!me) return unknownMethod(c);
    // The worker that takes a chunk by descriptor is woken once the answer is out; the call no
    // longer counts as outstanding by then.
    std::optional<kelv::client::WakeLater> wakeAfterAnswer;
    if (byFd) wakeAfterAnswer.emplace();
    auto r = [&] {
      outstandingChunk counted(me->s->outstanding);
      return me->recordingSegment->Admit(chunk);
    }();
    if (r.answer != Answer::Taken) return failed(c, r.error.value_or(base::Error("refused")));
    (void)c.reply(false);
  });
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
