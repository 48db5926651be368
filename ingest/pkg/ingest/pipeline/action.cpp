/*
 * Carries one object through its upload and writes it to the store. Prepare and Restart both go
 * through rewind, so a put is meant to start from the first byte; Upload then times PutObject and
 * reports to the shared statistics, and Teardown releases the object. An action without an object
 * passes through these steps as a success that does nothing.
 */
#include "ingest/pkg/ingest/pipeline/action.hpp"

#include <fmt/format.h>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

using std::chrono::duration_cast;

void DispatcherStatistics::add(std::int64_t size, std::chrono::nanoseconds d) {
  // Both totals change under one exclusive lock, so a reader never sees the size of an upload
  // without its duration.
  std::unique_lock lk(mu);
  totalAmountData += size;
  totalDuration += d;
}

void DispatcherStatistics::GetStatistics(Metadata& stats, std::string_view prefix) const {
  std::shared_lock lk(mu);
  stats[fmt::format("{}DataSendTotal", prefix)] = fmt::format("{}", totalAmountData);
  stats[fmt::format("{}DataSentDuration", prefix)] =
      fmt::format("{}", duration_cast<std::chrono::microseconds>(totalDuration).count());
}

UploadAction::UploadAction(std::shared_ptr<Uploadable> object, UploadSettingsPtr settings,
                           std::shared_ptr<DispatcherStatistics> statistics)
    : object(std::move(object)),
      settings(std::move(settings)),
      statistics(std::move(statistics)),
      added(Clock::now()) {
  // The parameter of the same name has been moved from by now, so the member must be named through
  // this.
  if (this->object) {
    key = this->object->getUploadPath();
    metadata = this->object->getAttributes();
  }
}

UploadAction UploadAction::remains() const {
  UploadAction r;
  r.object = object;
  r.key = key;
  r.settings = settings;
  r.added = added;
  return r;
}

base::Result<void> UploadAction::rewind(std::string_view what) {
  if (!object) return {};
  auto off = object->Rewind();
  // A rewind that succeeds but lands elsewhere, say at offset 5, is a failure too: the put would
  // send only part of the data.
  if (off && *off == 0) return {};
  std::string why = off ? fmt::format("read offset is {}", *off) : off.error().text();
  return base::failf("could not {} reading of fileHolder {}, {}", what, key, why);
}

base::Result<void> UploadAction::Prepare() { return rewind("prepare"); }

base::Result<void> UploadAction::Restart() { return rewind("restart"); }

base::Result<void> UploadAction::Upload(const kelv::client::Context& ctx,
                                        kelv::client::Client& client, const std::string& bucket) {
  if (!object) return {};
  const auto t0 = Clock::now();
  // A failed put leaves here, before the statistics are touched.
  if (auto r = PutObject(ctx, client, bucket, *object, metadata); !r) return r;
  const auto d = Clock::now() - t0;
  if (statistics) statistics->add(object->getSize(), d);
  Log()->Debug("Successfully uploaded {} of size {} in {} ms\n", key, object->getSize(),
               duration_cast<std::chrono::milliseconds>(d).count());
  return {};
}

void UploadAction::Teardown(const std::optional<base::Error>&) {
  if (object) object->uploadFinished();
}

std::string UploadAction::Describe() const { return object ? "File " + key : "upload"; }

base::Result<void> PutObject(const kelv::client::Context& ctx, kelv::client::Client& client,
                             const std::string& bucket, Uploadable& u, const Metadata& metadata) {
  kelv::client::PutObjectOptions options;
  options.Metadata = metadata;
  // The object decides through guardUpload whether the put runs, and u itself is the reader that
  // supplies the data.
  return u.guardUpload(
      [&] { return client.Put(ctx, bucket, u.getUploadPath(), u.getSize(), &u, &options); });
}

}  // namespace kelv::ingest
