#pragma once
// The workers of a destination and what they run: the runner that prepares an action (action.hpp),
// uploads it to the destination's store and releases it, and the loop of each worker that takes
// the next action from the destination's Uploader and counts it until its context ends.

#include <memory>
#include <optional>
#include <string>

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

}  // namespace kelv::ingest
