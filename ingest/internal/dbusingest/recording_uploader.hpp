#pragma once
// The service object /com/quarn/kelv/ingest: creates the recordings (one object each below it),
// lists the destinations and answers the statistics.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/internal/dbusingest/counters.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/dispatch/dispatcher.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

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

}  // namespace kelv::ingest::dbusingest
