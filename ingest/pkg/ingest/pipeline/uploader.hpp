#pragma once
// The hand-over of the upload pipeline: the per-destination Uploader with its queue of actions
// (action.hpp) and its statistics, from which the workers (worker.hpp) take the actions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/pipeline/action.hpp"
#include "ingest/pkg/ingest/recording/upload.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/client/channel.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::ingest {

class uploaderStatistics {
 public:
  using ns = std::chrono::nanoseconds;

  void updateActionRunnerDuration(ns d);
  void updateQueueDuration(ns d);
  // prefix + "UploadsTotal", ... every value decimal, durations in whole microseconds.
  void GetStatistics(Metadata& stats, std::string_view prefix) const;

  std::atomic<std::int32_t> noUploadedObjects{0};
  std::atomic<std::int32_t> failedUploads{0};
  std::atomic<std::int32_t> currentQueueDepth{0};

 private:
  struct figures {
    ns total{0}, max{0}, min{0};
    void add(ns d);
  };
  mutable std::shared_mutex mu;
  figures actionRunner;
  figures queue;
};

// The per-destination hand-over: a queue that holds nothing, so AddToQueue returns only once a
// worker has taken the action. When the destination's context ends first the hand-over fails at
// once, the action is torn down (its file closed) and the loss is logged: a recording that still
// holds the dispatcher of a removed destination never waits for ever nor loses an object silently.
class Uploader {
 public:
  explicit Uploader(kelv::client::Context destination);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // "QueueCurrentDepth" counts the hand-overs waiting here: up before the offer, down when a
  // worker takes the action (in Take) or when the hand-over is abandoned.
  base::Result<void> AddToQueue(UploadAction action);
  // The same, but the hand-over is given up as soon as `sender` ends (a dispatcher whose workers
  // are gone); `sender` should be a child of the destination's context.
  base::Result<void> AddToQueue(UploadAction action, const kelv::client::Context& sender);
  // The hand-over to a worker that waits for one right now, never waiting itself: nullopt once
  // taken, else the action comes back (for an AddToQueue elsewhere).
  std::optional<UploadAction> TryAddToQueue(UploadAction action,
                                            const kelv::client::Context& sender);
  // The worker side: the next action, or the worker context's error once it has ended. When an
  // action and the end are ready together either may come first. A taken action no longer counts
  // in "QueueCurrentDepth" when this returns.
  base::Result<UploadAction> Take(const kelv::client::Context& worker);

  uploaderStatistics& Statistics() noexcept { return statistics; }
  // prefix + "Uploader." + name.
  void GetStatistics(Metadata& stats, std::string_view prefix) const;

 private:
  kelv::client::Context destination;
  kelv::client::Channel<UploadAction> uploadQueue{0};
  uploaderStatistics statistics;
};

}  // namespace kelv::ingest
