#pragma once
// The object of one recording, below the service object: opens its recording segments (one
// object each below it) and keeps the table of the open ones.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ingest/internal/dbusingest/counters.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

// Decodes a track of StartNewSegmentWithTracks.
using TrackArg = std::tuple<std::string, std::string, std::string, std::int64_t, bool,
                            std::map<std::string, std::string>>;

class DbusRecordingSegment;

class DbusRecording : public std::enable_shared_from_this<DbusRecording> {
 public:
  DbusRecording(std::shared_ptr<Shared> s, kelv::ingest::RecordingPtr recording);

  base::Result<std::string> RegisterDbus(const std::string& parentPath);
  const std::string& GetDbusObjectPath() const noexcept { return dbusObjectPath; }

  base::Result<std::string> StartNewSegmentWithTracks(
      const std::string& segmentid, const std::string& starttime, const std::string& sourcedevice,
      const std::map<std::string, std::string>& metadata, const std::vector<TrackArg>& tracks);
  // Takes a stopped segment out of the table; when `which` is not the one there under its id, the
  // table stays as it is and RemoveRecordingSegmentError counts it.
  void removeRecordingSegment(const std::string& segmentId, const DbusRecordingSegment* which);

 private:
  std::shared_ptr<Shared> s;
  std::string dbusObjectPath;
  kelv::ingest::RecordingPtr recording;
  std::mutex rMu;  // guards recordingSegments and every StartNewSegmentWithTracks
  std::map<std::string, std::shared_ptr<DbusRecordingSegment>> recordingSegments;
  std::map<std::string, std::string> pathOwner;  // object path -> segment id
  std::vector<dbus::ExportHandle> exports;
};

}  // namespace kelv::ingest::dbusingest
