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

#include "ingest/pkg/ingest/destination.hpp"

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

class DestinationS3 final : public Destination {
 public:
  DestinationS3(std::string id, std::shared_ptr<DestinationS3Params> params,
                std::shared_ptr<kelv::client::Client> client);
  ~DestinationS3() override;

  base::Result<void> Activate() override { return {}; }
  std::shared_ptr<kelv::client::Client> Client() override;
  std::string GetBucketName() override;
  ConfigurationObject GetConfiguration(bool mask) override;
  void GetStatistics(kelv::client::StringMap& stats, std::string_view prefix) override;
  std::string GetTargetId() override { return targetId; }
  std::string GetType() override { return typeId; }
  std::shared_ptr<Uploader> GetUploader() override;
  void SetBucketName(const std::string& bucket) override;
  void SetUploader(std::shared_ptr<Uploader> uploader) override;
  base::Result<void> StartAuthProcess(const std::string* link) override;
  // Ends the context like the file kind, so that the dispatcher of a removed destination stops
  // and a producer waiting on its queue is released.
  void deactivate() override { ctx.Cancel(); }
  std::optional<kelv::client::Context> getContext() override { return ctx; }
  bool isOnline() override;
  bool ping() override;
  void removeClient() override;
  void swapClient(std::shared_ptr<kelv::client::Client> client) override;

 private:
  bool pingLocked();

  const std::string targetId;
  const std::string typeId{kS3Type};
  std::shared_ptr<kelv::client::Client> uploadClient;
  bool online = false;
  std::optional<std::chrono::steady_clock::time_point> lastSeen;
  // Guards uploadClient, uploader, online and lastSeen: the four workers of a destination ask
  // isOnline at the same time.
  std::mutex clientMutex;
  std::shared_ptr<Uploader> uploader;
  std::shared_ptr<DestinationS3Params> params;
  kelv::client::Context ctx;
};

// Makes the S3 client (never through the process-wide proxy); its error is returned unchanged.
base::Result<DestinationPtr> CreateS3DestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationS3Params> params);

}  // namespace kelv::ingest
