#pragma once
// A destination: one object store (a storage Client) plus the bucket every object of it goes
// into, kept by the DestinationStore under its id. The part all kinds share and the file kind
// live here; the Azure and S3 kinds build on the same base in their own files.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/common/redact.hpp"  // kMasked
#include "ingest/pkg/ingest/pipeline/uploader.hpp"
#include "ingest/pkg/ingest/pipeline/worker.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::ingest {

// The configuration object {"type", "params"}: a map, so it is written with its keys in byte
// order ("params" before "type"); "params" keeps the field order of its record.
using ConfigurationObject = std::map<std::string, nlohmann::ordered_json>;

// How long a ping stays fresh: isOnline renews it only when it is older than this.
inline constexpr std::chrono::nanoseconds kPingInterval = std::chrono::seconds(3);

// Operations in their slot order. Those that start with a small letter are for the ingest
// module itself (dispatchers, the store, credential refresh). The workers see a destination as
// the UploadTarget it is.
class Destination : public UploadTarget {
 public:
  virtual ~Destination() = default;

  // Puts the destination into service.
  virtual base::Result<void> Activate() = 0;
  // The storage client uploads use; empty once removed.
  std::shared_ptr<kelv::client::Client> Client() override = 0;
  std::string GetBucketName() override = 0;
  // With `mask`, secrets read "*****"; the destination's own record never changes.
  virtual ConfigurationObject GetConfiguration(bool mask) = 0;
  // Adds the storage client's counters under prefix + type id + ".".
  virtual void GetStatistics(kelv::client::StringMap& stats, std::string_view prefix) = 0;
  std::string GetTargetId() override = 0;
  virtual std::string GetType() = 0;
  virtual std::shared_ptr<Uploader> GetUploader() = 0;
  virtual void SetBucketName(const std::string& bucket) = 0;
  virtual void SetUploader(std::shared_ptr<Uploader> uploader) = 0;
  // Starts authentication from a credential link; `link` may be null.
  virtual base::Result<void> StartAuthProcess(const std::string* link) = 0;
  // Ends the destination's context, which stops its dispatcher and workers.
  virtual void deactivate() = 0;
  // The parent context of the destination's dispatcher; none for a destination that has none.
  virtual std::optional<kelv::client::Context> getContext() = 0;
  // May an upload be tried now.
  bool isOnline() override = 0;
  // Records that the destination was seen now; never contacts the store.
  virtual bool ping() = 0;
  virtual void removeClient() = 0;
  virtual void swapClient(std::shared_ptr<kelv::client::Client> client) = 0;
};

using DestinationPtr = std::shared_ptr<Destination>;

// A new hand-over queue for the destination, ending with its context (a destination without one
// gets a queue that never ends by itself).
std::shared_ptr<Uploader> NewUploader(Destination& dest);

// What the three kinds hold alike: the id and type, the storage client and the hand-over queue
// of the uploads, and the context that ends the destination's dispatcher. Each kind adds its
// record, its ping rule and its authentication.
class DestinationBase : public Destination {
 public:
  ~DestinationBase() override;

  std::shared_ptr<kelv::client::Client> Client() override;
  void GetStatistics(kelv::client::StringMap& stats, std::string_view prefix) override;
  std::string GetTargetId() override { return targetId; }
  std::string GetType() override { return typeId; }
  std::shared_ptr<Uploader> GetUploader() override;
  void SetUploader(std::shared_ptr<Uploader> uploader) override;
  void deactivate() override { ctx.Cancel(); }
  std::optional<kelv::client::Context> getContext() override { return ctx; }
  void removeClient() override;
  void swapClient(std::shared_ptr<kelv::client::Client> client) override;

 protected:
  DestinationBase(std::string id, std::string type, std::shared_ptr<kelv::client::Client> client);

  const std::string targetId;
  const std::string typeId;
  std::shared_ptr<kelv::client::Client> uploadClient;
  std::shared_ptr<Uploader> uploader;
  // Guards uploadClient, uploader and what each kind names beside them: the four workers of a
  // destination ask isOnline at the same time.
  mutable std::mutex destMutex;
  kelv::client::Context ctx;
};

// A filesystem store: the root directory, the bucket directory below it, and a timeout that is
// kept and listed but read by nothing.
struct DestinationFileParams {
  std::string RootDir;                 // "root"
  std::string Bucket;                  // "containerName"
  std::chrono::nanoseconds Timeout{};  // "timeout", whole nanoseconds in JSON
};

// The record as JSON, keys in field order.
nlohmann::ordered_json ToJson(const DestinationFileParams& p);

class DestinationFile final : public DestinationBase {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The file kind's clock is replaceable so that the freshness rule of isOnline can be tested
  // without waiting.
  DestinationFile(std::string id, std::shared_ptr<DestinationFileParams> params,
                  std::shared_ptr<kelv::client::Client> client,
                  std::function<SteadyClock::time_point()> now = SteadyClock::now);

  base::Result<void> Activate() override { return {}; }
  std::string GetBucketName() override;
  ConfigurationObject GetConfiguration(bool mask) override;
  void SetBucketName(const std::string& bucket) override;
  base::Result<void> StartAuthProcess(const std::string*) override { return {}; }
  bool isOnline() override;
  bool ping() override;

  // How many times ping renewed the instant; for tests of the freshness rule.
  int pings() const;

 private:
  bool pingLocked();

  // Below destMutex, with the bucket of params.
  bool online = false;
  std::optional<SteadyClock::time_point> lastSeen;  // none before the first ping
  std::shared_ptr<DestinationFileParams> params;
  std::function<SteadyClock::time_point()> now;
  int pingCount = 0;
};

// Makes the filesystem client on params->RootDir (no sync, the real file system); its error is
// returned unchanged.
base::Result<DestinationPtr> CreateFileDestinationFromParams(
    const std::string& id, std::shared_ptr<DestinationFileParams> params);

}  // namespace kelv::ingest
