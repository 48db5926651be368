#include "ingest/pkg/ingest/pipeline/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

namespace kc = kelv::client;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;

void DispatcherStatistics::add(std::int64_t size, std::chrono::nanoseconds d) {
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

UploadAction NewUploadAction(std::shared_ptr<Uploadable> u, UploadSettingsPtr settings,
                             std::shared_ptr<DispatcherStatistics> statistics) {
  const std::string key = u->getUploadPath();
  Metadata metadata = u->getAttributes();
  const Clock::time_point added = Clock::now();

  auto rewind = [u, key](std::string_view what) -> base::Result<void> {
    auto off = u->Rewind();
    if (off && *off == 0) return {};
    std::string why = off ? fmt::format("read offset is {}", *off) : off.error().text();
    return base::failf("could not {} reading of fileHolder {}, {}", what, key, why);
  };

  UploadAction a;
  a.Describe = [key] { return "File " + key; };
  a.Prepare = [rewind] { return rewind("prepare"); };
  a.Restart = [rewind] { return rewind("restart"); };
  a.Upload = [u, key, metadata = std::move(metadata), stats = statistics](
                 const kc::Context& ctx, kc::Client& client,
                 const std::string& bucket) -> base::Result<void> {
    const auto t0 = Clock::now();
    if (auto r = PutObject(ctx, client, bucket, *u, metadata); !r) return r;
    const auto d = Clock::now() - t0;
    stats->add(u->getSize(), d);
    Log()->Debug("Successfully uploaded {} of size {} in {} ms\n", key, u->getSize(),
                 duration_cast<std::chrono::milliseconds>(d).count());
    return {};
  };
  a.Teardown = [u](const std::optional<base::Error>&) -> base::Result<void> {
    u->uploadFinished();
    return {};
  };
  a.GetUploadSettings = [settings] { return settings; };
  a.GetAddTime = [added] { return added; };
  return a;
}

RunResult actionRunner(const kc::Context& w, UploadAction& action,
                       const std::shared_ptr<UploadTarget>& primary) {
  UploadSettingsPtr settings = action.GetUploadSettings ? action.GetUploadSettings() : nullptr;
  if (action.Prepare) {
    if (auto r = action.Prepare(); !r) {
      if (action.Teardown) (void)action.Teardown(r.error());
      Log()->Debug("Could not prepare action");
      return {false, r.error()};
    }
  }
  RunResult out;
  if (primary && primary->isOnline() && (!settings || settings->doTryPrimary())) {
    std::shared_ptr<kc::Client> client = primary->Client();
    if (!client) {
      // A removed destination keeps no client: the object is lost, never written through nothing.
      out.err =
          base::Error(fmt::format("destination {} has no storage client", primary->GetTargetId()));
    } else if (action.Upload) {
      kc::Context child = w.WithCancel();
      auto r = action.Upload(child, *client, primary->GetBucketName());
      child.Cancel();
      if (r) {
        out.ok = true;
      } else {
        out.err = r.error();
      }
    }
  }
  // No backup destination exists in this system, so nothing is tried after the primary.
  if (action.Teardown) (void)action.Teardown(out.err);
  return out;
}

namespace {

void workerLoop(int k, kc::Context w, std::shared_ptr<Uploader> uploader,
                std::weak_ptr<UploadTarget> primary) {
  for (;;) {
    auto taken = uploader->Take(w);
    if (!taken) {
      Log()->Info("Stopping uploder {}", k);
      return;
    }
    UploadAction& action = *taken;
    uploaderStatistics& st = uploader->Statistics();
    if (action.GetAddTime) st.updateQueueDuration(Clock::now() - action.GetAddTime());
    st.noUploadedObjects.fetch_add(1);
    const auto t0 = Clock::now();
    RunResult r = actionRunner(w, action, primary.lock());
    st.updateActionRunnerDuration(Clock::now() - t0);
    if (!r.ok) {
      st.failedUploads.fetch_add(1);
      Log()->Warning("Worker {} - Lost {} {}", k,
                     action.Describe ? action.Describe() : std::string("upload"),
                     r.err ? fmt::format("due to '{}'", r.err->text()) : std::string());
    }
  }
}

}  // namespace

void StartUploadLoop(std::shared_ptr<Uploader> uploader, std::weak_ptr<UploadTarget> primary,
                     const kc::Context& w, int n) {
  for (int k = 1; k <= n; ++k) {
    try {
      std::thread(workerLoop, k, w, uploader, primary).detach();
    } catch (const std::exception& e) {
      Log()->Error("could not start upload worker {}: {}", k, e.what());
    }
  }
}

base::Result<void> PutObject(const kelv::client::Context& ctx, kelv::client::Client& client,
                             const std::string& bucket, Uploadable& u, const Metadata& metadata) {
  kelv::client::PutObjectOptions options;
  options.Metadata = metadata;
  return u.guardUpload(
      [&] { return client.Put(ctx, bucket, u.getUploadPath(), u.getSize(), &u, &options); });
}

}  // namespace kelv::ingest
