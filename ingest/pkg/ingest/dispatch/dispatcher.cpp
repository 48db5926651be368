/*
 * Passes recorded objects to the workers of a destination, and keeps one dispatcher per
 * destination id. A hand-over wraps the object in an UploadAction with the dispatcher's statistics
 * and offers it to the destination's Uploader, from which the workers begun by Start take it. The
 * store makes a dispatcher on first demand, under a context derived from the destination's, so
 * ending the destination stops its workers and wakes a watcher thread that takes the entry out of
 * the map. The map is shared, under one mutex, by callers, watchers and the lookup functions.
 */
#include "ingest/pkg/ingest/dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

namespace kc = kelv::client;

DispatcherSimple::DispatcherSimple(kc::Context ctx, DestinationPtr primary)
    : statistics(std::make_shared<DispatcherStatistics>()),
      primary(std::move(primary)),
      ctx(std::move(ctx)) {}

// Nobody can hand anything to a dispatcher that is gone, so its workers end with it.
DispatcherSimple::~DispatcherSimple() { ctx.Cancel(); }

// Nests the destination's figures under the dispatcher's own prefix: with "d1." both go below
// "d1.dispatcher.", beside DataSendTotal.
void DispatcherSimple::GetStatistics(Metadata& stats, std::string_view prefix) {
  const std::string inner = fmt::format("{}dispatcher.", prefix);
  statistics->GetStatistics(stats, inner);
  if (primary) primary->GetStatistics(stats, inner);
}

base::Result<void> DispatcherSimple::Start() {
  std::shared_ptr<Uploader> uploader = primary ? primary->GetUploader() : nullptr;
  if (!uploader) return base::fail("can't start Dispatcher");
  StartUploadLoop(std::move(uploader), primary, ctx, kWorkersPerDestination);
  return {};
}

// Fails only for a null object. Submit returns nothing, so an object dropped there still yields
// success here, and the loss shows in the log.
base::Result<void> DispatcherSimple::PrepareUpload(std::shared_ptr<Uploadable> u,
                                                   UploadSettingsPtr settings) {
  if (!u) {
    Log()->Warning("file holder is null");
    return base::fail("file holder is null");
  }
  Submit(UploadAction(std::move(u), std::move(settings), statistics));
  return {};
}

// An empty result means the action was handed over. Otherwise the returned function owns the
// action and may block, so run it on a thread that can wait, and only once, since it moves the
// action out.
std::function<void()> DispatcherSimple::PrepareUploadNow(std::shared_ptr<Uploadable> u,
                                                         UploadSettingsPtr settings) {
  std::shared_ptr<Uploader> uploader = primary && u ? primary->GetUploader() : nullptr;
  // Without an uploader PrepareUpload's own error path runs, on the other thread.
  if (!uploader) return Dispatcher::PrepareUploadNow(std::move(u), std::move(settings));
  auto left =
      uploader->TryAddToQueue(UploadAction(std::move(u), std::move(settings), statistics), ctx);
  if (!left) return {};
  // The uploader and context are captured by value, so the function doesn't need this dispatcher
  // to exist when it runs.
  return [uploader, ctx = ctx, action = std::move(*left)]() mutable {
    (void)uploader->AddToQueue(std::move(action), ctx);
  };
}

void DispatcherSimple::Submit(UploadAction action) {
  // A dropped action still releases its object, so no descriptor stays open behind it.
  auto drop = [&] { action.Teardown(base::Error("dropped")); };
  if (!primary) {
    Log()->Error("dispatcher without primary destination");
    drop();
    return;
  }
  std::shared_ptr<Uploader> uploader = primary->GetUploader();
  if (!uploader) {
    Log()->Error("destination {} does not have an uploader", primary->GetTargetId());
    drop();
    return;
  }
  // Waits for a worker of this dispatcher, or gives up (closing and counting the object as lost)
  // when the dispatcher's context ends first: its workers are gone then.
  (void)uploader->AddToQueue(std::move(action), ctx);
}

// Without a client there is nothing to ask, and that counts as success, not as an error.
base::Result<void> DispatcherSimple::CheckObject(const std::string& key, const Metadata& metadata) {
  std::shared_ptr<kc::Client> client = primary ? primary->Client() : nullptr;
  if (!client) return {};
  return client->CheckObject(primary->GetBucketName(), key, metadata);
}

struct DispatcherStore::state {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DispatcherSimple>> dispatchers;
  std::shared_ptr<DestinationStore> destStore;

  base::Result<DispatcherPtr> create(const std::shared_ptr<state>& self, const std::string& id);
  base::Result<DispatcherPtr> findNow(const std::string& id);
};

DispatcherStore::DispatcherStore(std::shared_ptr<DestinationStore> destStore)
    : s(std::make_shared<state>()), destStore(destStore) {
  // Here the name means the parameter, not the member: the member already took its copy in the
  // initializer list, so this move leaves it intact.
  s->destStore = std::move(destStore);
}

namespace {

// Removes the dispatcher once its context has ended. Only that very dispatcher: a newer one made
// for a re-created destination of the same id stays.
void watchRemoval(std::weak_ptr<DispatcherStore::state> store, std::string id, kc::Context ctx,
                  std::weak_ptr<DispatcherSimple> which);

}  // namespace

// Lookup, comparison and insertion happen under one lock, so two callers asking for the same id at
// once get the same dispatcher. `self` is needed to give the watcher a weak reference to this
// state.
base::Result<DispatcherPtr> DispatcherStore::state::create(const std::shared_ptr<state>& self,
                                                           const std::string& id) {
  std::lock_guard lk(mu);
  DestinationPtr dest = destStore ? destStore->GetDestination(id) : nullptr;
  if (auto it = dispatchers.find(id); it != dispatchers.end()) {
    if (it->second->alive() && it->second->primaryDestination() == dest)
      return DispatcherPtr(it->second);
  }
  if (!dest) return base::failf("destination '{}' does not exist", id);
  std::optional<kc::Context> parent = dest->getContext();
  if (!parent) return base::failf("destination '{}' has no context", id);
  // A child context lets Stop end this dispatcher alone, while the end of the destination's
  // context still ends it too.
  auto d = std::make_shared<DispatcherSimple>(parent->WithCancel(), dest);
  // This may release a stale dispatcher, whose destructor cancels its context. Its watcher then
  // wakes but waits for the mutex held here, and afterwards leaves the new entry alone because the
  // pointers differ.
  dispatchers[id] = d;
  try {
    std::thread(watchRemoval, std::weak_ptr<state>(self), id, d->context(),
                std::weak_ptr<DispatcherSimple>(d))
        .detach();
  } catch (const std::exception& e) {
    // Not fatal: without a watcher the ended entry stays in the map, but the next create sees that
    // it is no longer alive and replaces it.
    Log()->Error("could not start the removal watcher of {}: {}", id, e.what());
  }
  (void)d->Start();
  // A failed Start is ignored, so a destination without an uploader still gets a dispatcher, and
  // Submit tears down what it is given.
  return DispatcherPtr(d);
}

namespace {

void watchRemoval(std::weak_ptr<DispatcherStore::state> store, std::string id, kc::Context ctx,
                  std::weak_ptr<DispatcherSimple> which) {
  Log()->Debug("Created Dispatcher removal function for destination {} ", id);
  // Blocks for the dispatcher's whole life, holding only weak references, so the watcher keeps
  // neither store nor dispatcher alive.
  ctx.Wait();
  // A store that is gone has dropped its dispatchers already.
  if (auto s = store.lock()) {
    std::lock_guard lk(s->mu);
    auto it = s->dispatchers.find(id);
    if (it == s->dispatchers.end()) {
      Log()->Warning("dipatcher for {} not found ", id);
    } else if (auto mine = which.lock(); mine && it->second == mine) {
      s->dispatchers.erase(it);
    }
  }
  Log()->Debug("Stopping Dispatcher removal function for destination {}", id);
}

}  // namespace

base::Result<DispatcherPtr> DispatcherStore::CreateDispatcher(const std::string& id) {
  return s->create(s, id);
}

// Doesn't check that the workers still run: between the end of the context and the watcher's
// erase, a stopped dispatcher can be returned.
base::Result<DispatcherPtr> DispatcherStore::GetDispatcher(const std::string& id) {
  std::lock_guard lk(s->mu);
  auto it = s->dispatchers.find(id);
  if (it == s->dispatchers.end())
    return base::failf("could not find a dispatcher for destination '{}'", id);
  return DispatcherPtr(it->second);
}

base::Result<void> DispatcherStore::RemoveDispatcher(const std::string& id) {
  std::lock_guard lk(s->mu);
  auto it = s->dispatchers.find(id);
  if (it == s->dispatchers.end()) {
    std::string text = fmt::format("dipatcher for {} not found ", id);
    Log()->Warning("{}", text);
    return base::fail(std::move(text));
  }
  // Drops only the store's reference. The workers stop when the last holder lets go and the
  // destructor cancels the context.
  s->dispatchers.erase(it);
  return {};
}

base::Result<DispatcherPtr> DispatcherStore::state::findNow(const std::string& id) {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) return base::fail("the dispatchers are busy");
  auto it = dispatchers.find(id);
  if (it == dispatchers.end() || !it->second->alive())
    return base::failf("no dispatcher serves destination '{}' yet", id);
  // Two levels of absence: an empty optional means the destination store was busy, a null pointer
  // inside it means no such destination. The latter fails the comparison below, as create never
  // stores a dispatcher with a null primary.
  std::optional<DestinationPtr> dest =
      destStore ? destStore->TryGetDestination(id) : std::optional<DestinationPtr>(nullptr);
  if (!dest) return base::fail("the destinations are busy");
  if (it->second->primaryDestination() != *dest)
    return base::failf("no dispatcher serves destination '{}' yet", id);
  return DispatcherPtr(it->second);
}

DispatcherLookup DispatcherStore::LookupNow() {
  // The weak reference keeps a lookup from prolonging the store's life; once the store is gone,
  // the id reads as a missing destination.
  return [weak = std::weak_ptr<state>(s)](const std::string& id) -> base::Result<DispatcherPtr> {
    auto s = weak.lock();
    if (!s) return base::failf("destination '{}' does not exist", id);
    return s->findNow(id);
  };
}

DispatcherLookup DispatcherStore::Lookup() {
  return [weak = std::weak_ptr<state>(s)](const std::string& id) -> base::Result<DispatcherPtr> {
    auto s = weak.lock();
    if (!s) return base::failf("destination '{}' does not exist", id);
    return s->create(s, id);
  };
}

}  // namespace kelv::ingest
