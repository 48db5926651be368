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

  base::Result<bool> AddChunk(const std::string& starttime, const std::string& stoptime,
                              const std::string& trackid, std::int32_t chunkindex,
                              const std::string& filename, const std::string& keyframe);
  // `keeper`, when given, keeps `fd` open (the call's message): the chunk holds it instead of a
  // duplicate of the descriptor.
  base::Result<bool> AddChunkFd(const std::string& starttime, const std::string& stoptime,
                                const std::string& trackid, std::int32_t chunkindex, int fd,
                                const std::string& keyframe,
                                std::shared_ptr<const void> keeper = nullptr);
  // On the bus thread: AddChunkFd when the chunk needs no wait (answered here, or by a handler
  // thread the rest goes to); false when nothing was done and the whole call has to go to one.
  bool AddChunkFdNow(const dbus::Call& call, const std::string& starttime,
                     const std::string& stoptime, const std::string& trackid,
                     std::int32_t chunkindex, int fd);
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
