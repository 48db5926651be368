/*
 * Runs queued uploads on detached threads. Each worker takes an action from the shared Uploader,
 * passes it to the runner and records times and outcome in the Uploader's statistics. The runner
 * tears the action down on both of its return paths, so a failed one is logged and dropped, not
 * queued again here.
 */
#include "ingest/pkg/ingest/pipeline/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

namespace kc = kelv::client;
using Clock = std::chrono::steady_clock;

RunResult actionRunner(const kc::Context& w, UploadAction& action,
                       const std::shared_ptr<UploadTarget>& primary) {
  UploadSettingsPtr settings = action.GetUploadSettings();
  if (auto r = action.Prepare(); !r) {
    action.Teardown(r.error());
    Log()->Debug("Could not prepare action");
    return {false, r.error()};
  }
  // Stays not ok and without an error when the destination is gone or offline, the settings rule
  // it out or the action has no object; the worker then logs the loss without a reason.
  RunResult out;
  if (primary && primary->isOnline() && (!settings || settings->doTryPrimary())) {
    std::shared_ptr<kc::Client> client = primary->Client();
    if (!client) {
      // A removed destination keeps no client: the object is lost, never written through nothing.
      out.err =
          base::Error(fmt::format("destination {} has no storage client", primary->GetTargetId()));
    } else if (action.hasObject()) {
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
  action.Teardown(out.err);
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
    // An action without an object has no time of arrival to count from.
    if (action.hasObject()) st.updateQueueDuration(Clock::now() - action.GetAddTime());
    st.noUploadedObjects.fetch_add(1);
    const auto t0 = Clock::now();
    // The locked pointer lives until the runner returns, so the destination cannot be destroyed
    // during an upload.
    RunResult r = actionRunner(w, action, primary.lock());
    st.updateActionRunnerDuration(Clock::now() - t0);
    if (!r.ok) {
      st.failedUploads.fetch_add(1);
      Log()->Warning("Worker {} - Lost {} {}", k, action.Describe(),
                     r.err ? fmt::format("due to '{}'", r.err->text()) : std::string());
    }
  }
}

}  // namespace

void StartUploadLoop(std::shared_ptr<Uploader> uploader, std::weak_ptr<UploadTarget> primary,
                     const kc::Context& w, int n) {
  for (int k = 1; k <= n; ++k) {
    try {
      // The thread owns copies of its arguments, so it can outlive this call and keeps the
      // Uploader alive.
      std::thread(workerLoop, k, w, uploader, primary).detach();
    } catch (const std::exception& e) {
      // The loop goes on: if worker 2 of 4 fails to start, 3 and 4 are still tried.
      Log()->Error("could not start upload worker {}: {}", k, e.what());
    }
  }
}

}  // namespace kelv::ingest
