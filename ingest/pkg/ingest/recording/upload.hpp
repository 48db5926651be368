#pragma once
// What the recording model hands to the upload pipeline: objects that can be uploaded, the
// per-slice upload settings, and the dispatcher interface a recording hands its objects to. What
// becomes of an object after that (its action, the destination's queue, the workers and the store
// write) is the pipeline's own (pipeline/).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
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
  // Whether the destination's store can hold an object of this key and metadata at all; without
  // a store to ask, nothing is refused.
  virtual base::Result<void> CheckObject(const std::string& key, const Metadata& metadata) {
    (void)key;
    (void)metadata;
    return {};
  }
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace kelv::ingest
