#pragma once
// What the recording model hands to the upload pipeline: objects that can be uploaded, one unit of
// upload work, the per-slice upload settings, the dispatcher interface and the per-destination
// Uploader with its hand-over queue and statistics.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/kelv/client/channel.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/context.hpp"
#include "libs/kelv/client/reader.hpp"

namespace kelv::ingest {

using Metadata = kelv::client::StringMap;

// An object on its way to the store: a chunk file, or an empty body with metadata.
// It is the data reader of the store's Put.
class Uploadable : public kelv::client::Reader {
 public:
  // Reads from the current position; 0 at the end.
  base::Result<std::size_t> Read(std::span<char> buf) override = 0;
  // Back to the start; the new read offset.
  virtual base::Result<std::int64_t> Rewind() = 0;
  virtual Metadata getAttributes() const = 0;
  virtual std::int64_t getSize() const = 0;
  virtual std::string getUploadPath() const = 0;
  // Releases what the object holds (closes the file). Runs once per object.
  virtual void uploadFinished() = 0;

  // Runs the store write of this object. Objects that are rewritten under one key (the index of a
  // slice) override it so that an older content never lands after a newer one.
  virtual base::Result<void> guardUpload(const std::function<base::Result<void>()>& put) {
    return put();
  }
};

// Shared by every object of one slice: once the primary has failed, later objects skip it.
class uploadSettings {
 public:
  bool doTryPrimary() const {
    std::lock_guard lk(lock);
    return tryPrimary;
  }
  void setAttemptPrimary(bool v) {
    std::lock_guard lk(lock);
    tryPrimary = v;
  }

 private:
  mutable std::mutex lock;
  bool tryPrimary = true;
};

using UploadSettingsPtr = std::shared_ptr<uploadSettings>;

// One unit of upload work. Any operation may be empty; the worker skips empty ones.
struct UploadAction {
  std::function<base::Result<void>()> Prepare;
  std::function<base::Result<void>(const kelv::client::Context&, kelv::client::Client&,
                                   const std::string& bucket)>
      Upload;
  std::function<base::Result<void>()> Restart;
  std::function<base::Result<void>(const std::optional<base::Error>&)> Teardown;
  std::function<std::string()> Describe;
  std::function<UploadSettingsPtr()> GetUploadSettings;
  std::function<std::chrono::steady_clock::time_point()> GetAddTime;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void GetStatistics(Metadata& stats, std::string_view prefix) = 0;
  // Returns once a worker has taken the object (or the hand-over failed).
  virtual base::Result<void> PrepareUpload(std::shared_ptr<Uploadable> u,
                                           UploadSettingsPtr settings) = 0;
  // PrepareUpload for a thread that must not wait: the object goes to a worker that waits for
  // one right now, and nothing is returned. Otherwise what is returned is the rest of the
  // hand-over, which may wait, for another thread to run.
  virtual std::function<void()> PrepareUploadNow(std::shared_ptr<Uploadable> u,
                                                 UploadSettingsPtr settings) {
    return [this, u = std::move(u), settings = std::move(settings)] {
      (void)PrepareUpload(u, settings);
    };
  }
  virtual base::Result<void> Start() = 0;
  virtual void Stop() = 0;
  virtual void Submit(UploadAction action) = 0;
  // Whether the destination's store can hold an object of this key and metadata at all; without
  // a store to ask, nothing is refused.
  virtual base::Result<void> CheckObject(const std::string& key, const Metadata& metadata) {
    (void)key;
    (void)metadata;
    return {};
  }
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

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
