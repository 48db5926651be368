#pragma once
// Destinations that survive a restart: the destination files (one JSON file per destination
// created over FastCGI, named by the unpadded base64 of id + ".config"), their loading at start-up,
// and the factory that turns a create request into a destination.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "ingest/pkg/ingest/destinations/destination_azure.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"

namespace kelv::ingest {

// Unpadded standard base64 of id + ".config": cam1 gives "Y2FtMS5jb25maWc".
std::string EncodeDestinationFileName(std::string_view id);
// The bytes of an unpadded standard base64 name. Refused: "=", characters outside the alphabet,
// a length of 1 modulo 4. Bits below the last whole byte are ignored, as base64 readers usually do.
base::Result<std::string> DecodeDestinationFileName(std::string_view name);

// The destination files in one directory.
class ConfigDestFileManager final : public ConfigDestManager {
 public:
  // Makes the directory (and its parents) mode 0700 when it is missing.
  static base::Result<std::shared_ptr<ConfigDestFileManager>> New(const std::string& directory);

  base::Result<void> DoPersist(Destination& dest) override;
  std::optional<std::string> GetNextBlob() override;
  bool LoadDestinations() override;
  base::Result<void> Remove(const std::string& id) override;

  const std::string ConfigDirectory;

 private:
  explicit ConfigDestFileManager(std::string dir) : ConfigDirectory(std::move(dir)) {}
  std::vector<std::string> LoadedFiles;  // still to be read, sorted; taken from the back
};

// As ConfigDestFileManager::New, but a directory that cannot be made stops the process (exit 2).
std::shared_ptr<ConfigDestFileManager> CreateConfigDestFileManager(const std::string& directory);

// Reads the "params" member of a request or file into a record.
template <class Record>
base::Result<void> GetDestinationParam(const nlohmann::json& request, Record& record) {
  auto& log = Log();
  auto params = request.is_object() ? request.find("params") : request.end();
  if (!request.is_object() || params == request.end() || params->is_null()) {
    log->Warning("params field absent");
    return base::fail("params field absent");
  }
  if (auto r = FromJson(*params, record); !r) {
    log->Warning("Params conversion failed");
    return r;
  }
  return {};
}

class DestinationFactory {
 public:
  explicit DestinationFactory(DestinationStore& store, int workers = 0)
      : Store(store), Nworkers(workers) {}

  // A FastCGI create request {"method": "create…Destination", "params": {…}}. The new destination
  // has its Uploader, is written to its file and is in the store when this returns; when it
  // cannot be written it is released again and refused.
  base::Result<DestinationPtr> CreateDestination(const nlohmann::json& request);

  DestinationStore& Store;
  int Nworkers;
};

// Recreates the destinations of the store's file manager at start-up.
void LoadPersistedConfig(DestinationStore& store);

}  // namespace kelv::ingest
