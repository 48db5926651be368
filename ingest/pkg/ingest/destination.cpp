/*
 * Implements the file destination, which pairs a file-system storage client with the bucket its
 * objects go to. CreateFileDestinationFromParams builds the client on the record's root directory
 * and hands both to the object. From then on the client, the uploader, the bucket and the ping
 * state are read and changed here under clientMutex.
 */
#include "ingest/pkg/ingest/destination.hpp"

#include "libs/kelv/client/fs/fs_client.hpp"

namespace kelv::ingest {

nlohmann::ordered_json ToJson(const DestinationFileParams& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["root"] = p.RootDir;
  j["containerName"] = p.Bucket;
  j["timeout"] = static_cast<std::int64_t>(p.Timeout.count());
  return j;
}

std::shared_ptr<Uploader> NewUploader(Destination& dest) {
  return std::make_shared<Uploader>(dest.getContext().value_or(kelv::client::Context()));
}

// A null record is replaced by an empty one, so the methods below can dereference params
// unchecked. Within the initialisers `params` names the argument, not the member.
DestinationFile::DestinationFile(std::string id, std::shared_ptr<DestinationFileParams> params,
                                 std::shared_ptr<kelv::client::Client> client,
                                 std::function<SteadyClock::time_point()> now)
    : targetId(std::move(id)),
      uploadClient(std::move(client)),
      params(params ? std::move(params) : std::make_shared<DestinationFileParams>()),
      ctx(kelv::client::Context().WithCancel()),
      now(std::move(now)) {}

// The context ends with the destination at the latest, so a watcher never outlives what it waits
// for.
DestinationFile::~DestinationFile() { ctx.Cancel(); }

// Hands out a shared reference, so a caller in the middle of an upload keeps its client alive when
// removeClient or swapClient runs meanwhile.
std::shared_ptr<kelv::client::Client> DestinationFile::Client() {
  std::lock_guard lk(clientMutex);
  return uploadClient;
}

std::string DestinationFile::GetBucketName() {
  std::lock_guard lk(clientMutex);
  return params->Bucket;
}

void DestinationFile::SetBucketName(const std::string& bucket) {
  std::lock_guard lk(clientMutex);
  params->Bucket = bucket;
}

ConfigurationObject DestinationFile::GetConfiguration(bool) {
  std::lock_guard lk(clientMutex);
  return {{"type", "Local"}, {"params", ToJson(*params)}};
}

// The counters are gathered under the lock, so the client cannot be swapped in mid-call; without a
// client nothing is added to stats.
void DestinationFile::GetStatistics(kelv::client::StringMap& stats, std::string_view prefix) {
  std::lock_guard lk(clientMutex);
  if (uploadClient) uploadClient->Statistics(stats, std::string(prefix) + typeId + ".");
}

std::shared_ptr<Uploader> DestinationFile::GetUploader() {
  std::lock_guard lk(clientMutex);
  return uploader;
}

void DestinationFile::SetUploader(std::shared_ptr<Uploader> u) {
  std::lock_guard lk(clientMutex);
  uploader = std::move(u);
}

// The caller must already hold clientMutex; ping and isOnline both do.
bool DestinationFile::pingLocked() {
  online = true;
  lastSeen = now();
  ++pingCount;
  return online;
}

bool DestinationFile::ping() {
  std::lock_guard lk(clientMutex);
  return pingLocked();
}

// Nothing is asked of the client: an absent or stale ping is simply renewed by pingLocked, which
// sets online, so the answer does not depend on uploadClient.
bool DestinationFile::isOnline() {
  std::lock_guard lk(clientMutex);
  if (!lastSeen || now() - *lastSeen > kPingInterval) pingLocked();
  return online;
}

int DestinationFile::pings() const {
  std::lock_guard lk(clientMutex);
  return pingCount;
}

void DestinationFile::removeClient() {
  std::lock_guard lk(clientMutex);
  uploadClient.reset();
}

void DestinationFile::swapClient(std::shared_ptr<kelv::client::Client> client) {
  std::lock_guard lk(clientMutex);
  uploadClient = std::move(client);
}

base::Result<DestinationPtr> CreateFileDestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationFileParams> params) {
  if (!params)
    return base::fail(
        "programming error! Supply DestinationFileParams to CreateFileDestinationFromParams");
  // RootDir is read here, before the record is moved into the destination; params must not be used
  // after that move.
  auto client = kelv::client::fs::NewFsClient(params->RootDir, false, false);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<DestinationFile>(id, std::move(params), std::move(*client));
}

}  // namespace kelv::ingest
