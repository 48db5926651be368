/*
 * Supplies what the kinds of destination share, and the file kind built on it. The base keeps the
 * storage client, the upload queue and the context; the file kind adds its record and ping state
 * under the same destMutex. That mutex is not recursive, so a method that holds it must use
 * pingLocked and not ping.
 */
#include "ingest/pkg/ingest/destinations/destination.hpp"

#include "libs/kelv/client/fs/fs_client.hpp"

namespace kelv::ingest {

nlohmann::ordered_json ToJson(const DestinationFileParams& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["root"] = p.RootDir;
  j["containerName"] = p.Bucket;
  // Timeout counts nanoseconds, so 2 s is written as 2000000000.
  j["timeout"] = static_cast<std::int64_t>(p.Timeout.count());
  return j;
}

std::shared_ptr<Uploader> NewUploader(Destination& dest) {
  return std::make_shared<Uploader>(dest.getContext().value_or(kelv::client::Context()));
}

// Each destination gets a cancellable context of its own, so ending one does not end the others.
DestinationBase::DestinationBase(std::string id, std::string type,
                                 std::shared_ptr<kelv::client::Client> client)
    : targetId(std::move(id)),
      typeId(std::move(type)),
      uploadClient(std::move(client)),
      ctx(kelv::client::Context().WithCancel()) {}

// The context ends with the destination at the latest, so a watcher never outlives what it waits
// for.
DestinationBase::~DestinationBase() { ctx.Cancel(); }

std::shared_ptr<kelv::client::Client> DestinationBase::Client() {
  std::lock_guard lk(destMutex);
  return uploadClient;
}

// The type id of the file kind is empty, so for it the prefix "dest." becomes "dest..".
void DestinationBase::GetStatistics(kelv::client::StringMap& stats, std::string_view prefix) {
  std::lock_guard lk(destMutex);
  if (uploadClient) uploadClient->Statistics(stats, std::string(prefix) + typeId + ".");
}

std::shared_ptr<Uploader> DestinationBase::GetUploader() {
  std::lock_guard lk(destMutex);
  return uploader;
}

void DestinationBase::SetUploader(std::shared_ptr<Uploader> u) {
  std::lock_guard lk(destMutex);
  uploader = std::move(u);
}

// Drops only the destination's own reference: an upload that took the client from Client() earlier
// can still finish with it.
void DestinationBase::removeClient() {
  std::lock_guard lk(destMutex);
  uploadClient.reset();
}

void DestinationBase::swapClient(std::shared_ptr<kelv::client::Client> client) {
  std::lock_guard lk(destMutex);
  uploadClient = std::move(client);
}

// The type id of the file kind is empty.
DestinationFile::DestinationFile(std::string id, std::shared_ptr<DestinationFileParams> params,
                                 std::shared_ptr<kelv::client::Client> client,
                                 std::function<SteadyClock::time_point()> now)
    : DestinationBase(std::move(id), "", std::move(client)),
      params(params ? std::move(params) : std::make_shared<DestinationFileParams>()),
      now(std::move(now)) {}

std::string DestinationFile::GetBucketName() {
  std::lock_guard lk(destMutex);
  return params->Bucket;
}

void DestinationFile::SetBucketName(const std::string& bucket) {
  std::lock_guard lk(destMutex);
  params->Bucket = bucket;
}

// The mask is ignored because the record has no secret field. ToJson copies the values under the
// lock, so a later SetBucketName does not change the result.
ConfigurationObject DestinationFile::GetConfiguration(bool) {
  std::lock_guard lk(destMutex);
  return {{"type", "Local"}, {"params", ToJson(*params)}};
}

bool DestinationFile::pingLocked() {
  online = true;
  lastSeen = now();
  ++pingCount;
  return online;
}

bool DestinationFile::ping() {
  std::lock_guard lk(destMutex);
  return pingLocked();
}

// The comparison is strict: after a ping at 10 s, a call at 13 s still counts it as fresh, and a
// call any later renews it. Once the first call has pinged, online stays true.
bool DestinationFile::isOnline() {
  std::lock_guard lk(destMutex);
  if (!lastSeen || now() - *lastSeen > kPingInterval) pingLocked();
  return online;
}

int DestinationFile::pings() const {
  std::lock_guard lk(destMutex);
  return pingCount;
}

base::Result<DestinationPtr> CreateFileDestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationFileParams> params) {
  if (!params)
    return base::fail(
        "programming error! Supply DestinationFileParams to CreateFileDestinationFromParams");
  // A client that cannot be made ends the creation here, so a destination from this function
  // starts with a client.
  auto client = kelv::client::fs::NewFsClient(params->RootDir, false, false);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<DestinationFile>(id, std::move(params), std::move(*client));
}

}  // namespace kelv::ingest
