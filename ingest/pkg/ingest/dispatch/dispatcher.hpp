#pragma once
// The dispatchers: one per destination id, each with four workers (pipeline/worker.hpp) that take
// actions from the destination's Uploader one at a time and write them to its store.
// The hand-over holds nothing, so a sender waits until a worker is free: that is the
// back-pressure on the recorder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/pipeline/uploader.hpp"
#include "ingest/pkg/ingest/pipeline/worker.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "ingest/pkg/ingest/recording/upload.hpp"
#include "libs/base/error.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::ingest {

class DispatcherSimple final : public Dispatcher {
 public:
  // `ctx` is the dispatcher's own context, a child of the destination's.
  DispatcherSimple(kelv::client::Context ctx, DestinationPtr primary);
  ~DispatcherSimple() override;

  void GetStatistics(Metadata& stats, std::string_view prefix) override;
  base::Result<void> PrepareUpload(std::shared_ptr<Uploadable> u,
                                   UploadSettingsPtr settings) override;
  std::function<void()> PrepareUploadNow(std::shared_ptr<Uploadable> u,
                                         UploadSettingsPtr settings) override;
  base::Result<void> Start() override;
  void Stop() override { ctx.Cancel(); }
  // Hands an action to a worker of this dispatcher, waiting for one; a dropped action is torn
  // down.
  void Submit(UploadAction action);
  base::Result<void> CheckObject(const std::string& key, const Metadata& metadata) override;

  const DestinationPtr& primaryDestination() const noexcept { return primary; }
  const kelv::client::Context& context() const noexcept { return ctx; }
  // Whether its workers still run: false once its context (or its destination's) has ended.
  bool alive() const { return !ctx.Done(); }

 private:
  std::shared_ptr<DispatcherStatistics> statistics;
  DestinationPtr primary;
  kelv::client::Context ctx;
};

class DispatcherStore {
 public:
  explicit DispatcherStore(std::shared_ptr<DestinationStore> destStore);
  DispatcherStore(const DispatcherStore&) = delete;
  DispatcherStore& operator=(const DispatcherStore&) = delete;

  // The destination's dispatcher, made and started on first use. An entry whose workers have
  // ended, or whose destination is no longer the stored one of that id, counts as absent.
  base::Result<DispatcherPtr> CreateDispatcher(const std::string& id);
  base::Result<DispatcherPtr> GetDispatcher(const std::string& id);
  base::Result<void> RemoveDispatcher(const std::string& id);

  // What a recording asks at every hand-over: the dispatcher now serving the destination id.
  DispatcherLookup Lookup();
  // The same for a thread that must not wait: it finds a dispatcher that serves already, and
  // fails while the stores are busy (a destination being made, written or removed).
  DispatcherLookup LookupNow();

  struct state;

 private:
  std::shared_ptr<state> s;
  std::shared_ptr<DestinationStore> destStore;
};

}  // namespace kelv::ingest
