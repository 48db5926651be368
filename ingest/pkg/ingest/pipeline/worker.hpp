#pragma once
// The workers of a destination and what they run: the action made for an object on its arrival,
// the runner that rewinds, uploads to the destination's store and releases it, the loop of each
// worker that takes the next action from the destination's Uploader and counts it until its
// context ends, and the store write of one object that an action's upload makes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/pipeline/uploader.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::ingest {

inline constexpr int kWorkersPerDestination = 4;

// What a worker asks of the destination it uploads to; every destination is one.
class UploadTarget {
 public:
  virtual ~UploadTarget() = default;
  // The storage client uploads use; empty once removed.
  virtual std::shared_ptr<kelv::client::Client> Client() = 0;
  virtual std::string GetBucketName() = 0;
  virtual std::string GetTargetId() = 0;
  // May an upload be tried now.
  virtual bool isOnline() = 0;
};

// What the uploads of a dispatcher's workers that succeeded add up to.
class DispatcherStatistics {
 public:
  void add(std::int64_t size, std::chrono::nanoseconds d);
  // prefix + "DataSendTotal" (bytes) and prefix + "DataSentDuration" (whole microseconds).
  void GetStatistics(Metadata& stats, std::string_view prefix) const;

 private:
  mutable std::shared_mutex mu;
  std::chrono::nanoseconds totalDuration{0};
  std::int64_t totalAmountData = 0;
};

// The action a worker runs for `u`: its key and metadata are taken now, with the time of its
// arrival. Prepare and Restart rewind the object, Upload puts it (adding to `statistics`),
// Teardown releases it.
UploadAction NewUploadAction(std::shared_ptr<Uploadable> u, UploadSettingsPtr settings,
                             std::shared_ptr<DispatcherStatistics> statistics);

// The worker threads numbered 1 to n, each taking actions from `uploader` for `primary` until `w`
// ends. The workers hold the destination weakly: a destination that is gone loses what is left.
void StartUploadLoop(std::shared_ptr<Uploader> uploader, std::weak_ptr<UploadTarget> primary,
                     const kelv::client::Context& w, int n);

// What a worker does with one action; true when an upload succeeded, with the last error.
struct RunResult {
  bool ok = false;
  std::optional<base::Error> err;
};
RunResult actionRunner(const kelv::client::Context& w, UploadAction& action,
                       const std::shared_ptr<UploadTarget>& primary);

// The store write of one object: Put of its size and data with an empty content type and the
// given metadata, run through the object's guardUpload.
base::Result<void> PutObject(const kelv::client::Context& ctx, kelv::client::Client& client,
                             const std::string& bucket, Uploadable& u, const Metadata& metadata);

}  // namespace kelv::ingest
