#pragma once
// The D-Bus face of kelv-ingest towards the recorder and the command-line clients: the service
// object (create recordings, list destinations, statistics), one object per recording and one per
// open recording segment below it, their introspection documents and the process-wide counters.
//
// Every failure answers org.freedesktop.DBus.Error.Failed with the error's text; arguments of the
// wrong types are refused by the D-Bus layer before any code here runs.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/pipeline/dispatcher.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

inline constexpr std::string_view kServicePath = "/com/quarn/kelv/ingest";
inline constexpr std::string_view kServiceInterface = "com.quarn.kelv.ingest1";
inline constexpr std::string_view kRecordingInterface = "com.quarn.kelv.ingest.recording1";
inline constexpr std::string_view kSegmentInterface = "com.quarn.kelv.ingest.segment1";
inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view kUnknownMethodText = "Unknown / invalid method";

// The interface documents as the objects announce them.
extern const std::string kServiceDocument;
extern const std::string kRecordingDocument;
extern const std::string kSegmentDocument;

// "<node> " + document + "\n\t" + the Introspectable block + "</node> ".
std::string IntrospectionDocument(std::string_view interfaceDocument);
// Exports org.freedesktop.DBus.Introspectable at exactly `path`, answering that document.
base::Result<dbus::ExportHandle> DbusAddIntrospection(dbus::Connection& bus,
                                                      std::string_view interfaceDocument,
                                                      const std::string& path);

// The last level of an id, with everything but [A-Za-z0-9_/] deleted; "" becomes ".", an id of
// slashes only becomes "/".
std::string SanitizeDbusObjectPathComponent(std::string_view id);

// Process-wide figures, reported behind "Dbus.".
struct Counters {
  std::atomic<std::int32_t> CurrentRecordingSegments{0};
  std::atomic<std::int32_t> TotalRecordingSegments{0};
  std::atomic<std::int32_t> RemoveRecordingSegmentError{0};
  std::atomic<std::int32_t> TotalRecordingSegmentPaths{0};
  std::atomic<std::int32_t> ReuseRecordingSegments{0};
};

// Chunk calls in flight (sizes are always 0).
class dbusRecordingSegmentStatistics {
 public:
  void addChunk(std::int64_t size);
  void removeChunk(std::int64_t size);
  void GetStatistics(kelv::ingest::Metadata& stats, std::string_view prefix);

 private:
  std::shared_mutex mu;
  std::int64_t currentChunks = 0, currentData = 0, maxChunks = 0, maxData = 0;
};

// The chunk calls in flight at once that `openFiles` descriptors allow: each holds one while it
// waits for a worker, and calls that are still to be refused hold one each as well; the daemon
// keeps a reserve for its own (the bus, the workers' files, the store and FastCGI connections).
std::int64_t ChunkCallLimit(std::uint64_t openFiles);

// What the objects of one daemon share: the connection, the counters.
struct Shared {
  std::shared_ptr<dbus::Connection> bus;
  Counters counters;
  dbusRecordingSegmentStatistics outstanding;
  // Shared by the chunk methods of every segment object: a call beyond it is refused on arrival.
  std::shared_ptr<dbus::CallLimit> chunkCalls;
};

class DbusRecording;

// The service object.
class RecordingUploader {
 public:
  RecordingUploader(std::shared_ptr<dbus::Connection> bus,
                    std::shared_ptr<kelv::ingest::DestinationStore> destStore,
                    std::shared_ptr<kelv::ingest::DispatcherStore> dispatcherStore,
                    std::int64_t storageSegmentPeriod, std::string defaultDestinationId);
  ~RecordingUploader();
  RecordingUploader(const RecordingUploader&) = delete;
  RecordingUploader& operator=(const RecordingUploader&) = delete;

  // Exports the service interface (answering below the path too) and its introspection.
  base::Result<std::string> RegisterDbus();
  std::string GetDbusObjectPath() const;

  // The methods, callable without the bus for tests.
  base::Result<std::string> createRecordingGeneric(const std::string& destinationId,
                                                   const std::string& recordingId,
                                                   std::int32_t retentionTime);
  std::vector<std::string> ListRecordingDestinations();
  std::vector<std::pair<std::string, std::string>> GetStatistics();

  const std::shared_ptr<Shared>& shared() const noexcept { return s; }

 private:
  void getDbusStatistics(kelv::ingest::Metadata& stats, std::string_view prefix);

  std::string DbusObjectPath;
  std::shared_ptr<kelv::ingest::DestinationStore> DestStore;
  std::shared_ptr<kelv::ingest::DispatcherStore> DispatcherStore;
  std::int64_t StorageSegmentPeriod;
  std::mutex rMu;                                       // guards recordings, paths and every create
  std::map<std::string, std::string> recordings;        // recording id -> object path
  std::map<std::string, std::string> pathOwner;         // object path -> recording id
  std::vector<std::shared_ptr<DbusRecording>> objects;  // kept for the life of the daemon
  std::string defaultDestinationId;
  std::shared_ptr<Shared> s;
};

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
