#include "ingest/pkg/ingest/pipeline/uploader.hpp"

#include <fmt/format.h>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

std::string micros(std::chrono::nanoseconds d) {
  return fmt::format("{}", duration_cast<microseconds>(d).count());
}

}  // namespace

void uploaderStatistics::figures::add(ns d) {
  total += d;
  if (d > max) max = d;
  // 0 means "none yet", so a zero duration never becomes the minimum.
  if (min == ns{0} || d < min) min = d;
}

void uploaderStatistics::updateActionRunnerDuration(ns d) {
  std::unique_lock lk(mu);
  actionRunner.add(d);
}

void uploaderStatistics::updateQueueDuration(ns d) {
  std::unique_lock lk(mu);
  queue.add(d);
}

void uploaderStatistics::GetStatistics(Metadata& stats, std::string_view prefix) const {
  std::shared_lock lk(mu);
  const std::int32_t total = noUploadedObjects.load();
  auto put = [&](std::string_view name, std::string value) {
    stats[fmt::format("{}{}", prefix, name)] = std::move(value);
  };
  auto average = [&](ns sum) {
    return total == 0 ? std::string("0")
                      : fmt::format("{}", duration_cast<microseconds>(sum).count() / total);
  };
  put("UploadsTotal", fmt::format("{}", total));
  put("UploadsFailed", fmt::format("{}", failedUploads.load()));
  put("ActionDurationTotal", micros(actionRunner.total));
  put("ActionDurationMax", micros(actionRunner.max));
  put("ActionDurationMin", micros(actionRunner.min));
  put("ActionDurationAverage", average(actionRunner.total));
  put("QueueDurationTotal", micros(queue.total));
  put("QueueDurationMax", micros(queue.max));
  put("QueueDurationMin", micros(queue.min));
  put("QueueDurationAverage", average(queue.total));
  put("QueueCurrentDepth", fmt::format("{}", currentQueueDepth.load()));
}

Uploader::Uploader(kelv::client::Context destination) : destination(std::move(destination)) {}

base::Result<void> Uploader::AddToQueue(UploadAction action) {
  return AddToQueue(std::move(action), destination);
}

base::Result<void> Uploader::AddToQueue(UploadAction action, const kelv::client::Context& sender) {
  // The channel keeps the action once offered; what a failed hand-over needs is kept aside.
  UploadAction remains = action.remains();
  statistics.currentQueueDepth.fetch_add(1);
  auto sent = uploadQueue.send(std::move(action), sender);
  // A taken action left the waiting ones in Take, before the worker started on it; a hand-over
  // that failed was never taken, so it leaves them here.
  if (sent) return {};
  statistics.currentQueueDepth.fetch_sub(1);

  base::Error err = base::Error::wrap("destination is no longer active", sent.error());
  remains.Teardown(err);
  Log()->Warning("Lost {} due to '{}'", remains.Describe(), err.text());
  return std::unexpected(std::move(err));
}

std::optional<UploadAction> Uploader::TryAddToQueue(UploadAction action,
                                                    const kelv::client::Context& sender) {
  statistics.currentQueueDepth.fetch_add(1);
  auto left = uploadQueue.trySend(std::move(action), &sender);
  if (left) statistics.currentQueueDepth.fetch_sub(1);
  return left;
}

base::Result<UploadAction> Uploader::Take(const kelv::client::Context& worker) {
  auto got = uploadQueue.recv(worker);
  if (!got) return std::unexpected(std::move(got.error()));
  // The queue is never closed; an empty result can only mean it was cancelled.
  if (!*got) return std::unexpected(kelv::client::ChannelCancelledError());
  statistics.currentQueueDepth.fetch_sub(1);
  return std::move(**got);
}

void Uploader::GetStatistics(Metadata& stats, std::string_view prefix) const {
  statistics.GetStatistics(stats, fmt::format("{}Uploader.", prefix));
}

}  // namespace kelv::ingest
