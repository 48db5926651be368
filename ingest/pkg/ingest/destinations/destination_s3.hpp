#pragma once
// The S3 destination: an S3 storage client and the bucket of the start-up options. It is made
// only by the start-up code, so it has no JSON form, no file and no create request; its
// configuration object says only that it has none yet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/destinations/destination.hpp"

namespace kelv::ingest {

inline constexpr std::string_view kS3Type = "To be implemented yet";

// Filled by the start-up code only.
struct DestinationS3Params {
  std::string AccessKeyId;
  std::string SecretAccessKey;  // secret; empty sends every request unsigned
  std::string SessionToken;     // empty
  std::string Host;
  std::int64_t Port = 0;
  bool UseSSL = false;
  // Without it every upload would go to an empty bucket name and fail, so the start-up fills it
  // from the bucket option like the other kinds.
  std::string Bucket;
};

class DestinationS3 final : public DestinationBase {
 public:
  DestinationS3(std::string id, std::shared_ptr<DestinationS3Params> params,
                std::shared_ptr<kelv::client::Client> client);

  base::Result<void> Activate() override { return {}; }
  std::string GetBucketName() override;
  ConfigurationObject GetConfiguration(bool mask) override;
  void SetBucketName(const std::string& bucket) override;
  base::Result<void> StartAuthProcess(const std::string* link) override;
  bool isOnline() override;
  bool ping() override;

 private:
  bool pingLocked();

  // Below destMutex.
  bool online = false;
  std::optional<std::chrono::steady_clock::time_point> lastSeen;
  std::shared_ptr<DestinationS3Params> params;
};

// Makes the S3 client (never through the process-wide proxy); its error is returned unchanged.
base::Result<DestinationPtr> CreateS3DestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationS3Params> params);

}  // namespace kelv::ingest
