#include "ingest/pkg/ingest/destinations/destination_s3.hpp"

#include "ingest/pkg/ingest/common/log.hpp"
#include "libs/kelv/client/s3/s3_client.hpp"

namespace kelv::ingest {

DestinationS3::DestinationS3(std::string id, std::shared_ptr<DestinationS3Params> p,
                             std::shared_ptr<kelv::client::Client> client)
    : DestinationBase(std::move(id), std::string(kS3Type), std::move(client)),
      params(p ? std::move(p) : std::make_shared<DestinationS3Params>()) {}

// The bucket is fixed at creation: SetBucketName changes nothing, so no lock is needed.
std::string DestinationS3::GetBucketName() { return params->Bucket; }

void DestinationS3::SetBucketName(const std::string&) {
  Log()->Warning("SetBucketName to be implemented");
}

ConfigurationObject DestinationS3::GetConfiguration(bool) { return {{"status", "TBD"}}; }

base::Result<void> DestinationS3::StartAuthProcess(const std::string*) {
  Log()->Warning("Method to be implemented");
  return {};
}

bool DestinationS3::pingLocked() {
  online = true;
  lastSeen = std::chrono::steady_clock::now();
  return online;
}

bool DestinationS3::ping() {
  std::lock_guard lk(destMutex);
  return pingLocked();
}

bool DestinationS3::isOnline() {
  std::lock_guard lk(destMutex);
  // A removed destination never uploads again, so what is still queued for it ends as lost.
  if (!uploadClient) return false;
  if (!lastSeen || std::chrono::steady_clock::now() - *lastSeen > kPingInterval) pingLocked();
  return online;
}

base::Result<DestinationPtr> CreateS3DestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationS3Params> params) {
  if (!params)
    return base::fail("programming error! Supply DestinationS3Params to DestinationFromParams");
  auto client = kelv::client::s3::NewAWSS3Client(
      params->AccessKeyId, params->SecretAccessKey, params->SessionToken, params->Host,
      static_cast<std::uint64_t>(params->Port), params->UseSSL, "");
  if (!client) return std::unexpected(std::move(client.error()));
  // An empty secret is allowed, but then nothing is signed: say so once, as a server that checks
  // signatures will refuse every upload.
  if ((*client)->anonymous())
    Log()->Warning("S3 destination {} has no secret key: its requests are sent unsigned", id);
  return std::make_shared<DestinationS3>(id, std::move(params), std::move(*client));
}

}  // namespace kelv::ingest
