#pragma once
// One unit of upload work: the object, the settings of its slice and the time it arrived, with
// what a worker does to it (rewind, put, release); the counters the successful puts of a
// dispatcher add to; and the store write of one object.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/recording/upload.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::ingest {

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

// The key and metadata of the object are taken when the action is made, with the time of its
// arrival. An action without an object (a default one) has nothing to prepare, put or release:
// a worker that takes it counts it as lost, describing it as "upload".
class UploadAction {
 public:
  using Clock = std::chrono::steady_clock;

  UploadAction() = default;
  // `statistics` (may be null) gets the size and duration of a successful put.
  UploadAction(std::shared_ptr<Uploadable> object, UploadSettingsPtr settings,
               std::shared_ptr<DispatcherStatistics> statistics = nullptr);

  bool hasObject() const noexcept { return object != nullptr; }
  // Rewinds the object: success only at offset 0.
  base::Result<void> Prepare();
  base::Result<void> Restart();
  // Puts the object into `bucket` through `client` (PutObject).
  base::Result<void> Upload(const kelv::client::Context& ctx, kelv::client::Client& client,
                            const std::string& bucket);
  // Releases the object (uploadFinished); the error, if any, changes nothing.
  void Teardown(const std::optional<base::Error>& err);
  // "File " followed by the key.
  std::string Describe() const;
  UploadSettingsPtr GetUploadSettings() const { return settings; }
  Clock::time_point GetAddTime() const noexcept { return added; }

  // The same object, key and settings without the metadata: what a hand-over keeps aside to
  // release and name the object when the action itself has gone into the queue and was refused.
  UploadAction remains() const;

 private:
  base::Result<void> rewind(std::string_view what);

  std::shared_ptr<Uploadable> object;
  std::string key;
  Metadata metadata;
  UploadSettingsPtr settings;
  std::shared_ptr<DispatcherStatistics> statistics;
  Clock::time_point added{};
};

// The store write of one object: Put of its size and data with an empty content type and the
// given metadata, run through the object's guardUpload.
base::Result<void> PutObject(const kelv::client::Context& ctx, kelv::client::Client& client,
                             const std::string& bucket, Uploadable& u, const Metadata& metadata);

}  // namespace kelv::ingest
