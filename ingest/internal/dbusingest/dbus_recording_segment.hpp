#pragma once
// The object of one open recording segment, below its recording's object: takes its chunks (by
// file name or by descriptor) and stops the segment.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ingest/internal/dbusingest/counters.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

class DbusRecording;

class DbusRecordingSegment : public std::enable_shared_from_this<DbusRecordingSegment> {
 public:
  DbusRecordingSegment(std::shared_ptr<Shared> s, std::weak_ptr<DbusRecording> dbusRecording,
                       kelv::ingest::RecordingSegmentPtr recordingSegment, std::string path);

  base::Result<std::string> registerDbus();
  const std::string& GetDbusObjectPath() const noexcept { return dbusObjectPath; }

  // AddChunk and AddChunkFd, on the thread the call comes in on (the bus's own): a chunk that
  // needs no wait is taken there, so that no thread but the worker that takes it is woken for it;
  // whatever may wait, or has to be logged, goes on on a handler thread. The answer is false once a
  // worker has the chunk, or the refusal.
  void AddChunk(const dbus::Call& call, kelv::ingest::RecordingSegment::ChunkCall chunk);
  base::Result<void> StopSegment(const std::string& stoptime);

  // Takes the two exports away (through their own handles, so a newer segment at the same path
  // stays).
  base::Result<void> unexport();

 private:
  std::shared_ptr<Shared> s;
  std::string dbusObjectPath;
  std::weak_ptr<DbusRecording> dbusRecording;
  kelv::ingest::RecordingSegmentPtr recordingSegment;
  std::mutex exportMu;
  dbus::ExportHandle introspection{}, methods{};
};

}  // namespace kelv::ingest::dbusingest
