#pragma once
// The storage interface of kelv-ingest: one object store behind `Client`, with the Azure Blob
// Storage, S3 and file-system backends implementing all of it, and the records it speaks in.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/channel.hpp"
#include "libs/kelv/client/context.hpp"
#include "libs/kelv/client/reader.hpp"

namespace kelv::client {

// Text-to-text map of metadata or statistics; iterates in byte order of the keys.
using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// One stored object, or in a listing without the recursive flag a common prefix ending in "/".
struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::string ContentType;
  StringMap Metadata;  // keys lower-case

  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
};

// One step of a listing; when Err is set, Info is empty.
struct ListResult {
  ObjectInfo Info;
  std::optional<base::Error> Err;
};

// What Put stores beside the data.
struct PutObjectOptions {
  std::string ContentType;  // empty: "application/octet-stream"
  StringMap Metadata;
};

// One row of a query result; when Err is set, Record is empty.
struct SelectResult {
  std::vector<std::string> Record;
  std::optional<base::Error> Err;
};

// Queue capacities the callers rely on.
inline constexpr std::size_t kListQueueCapacity = 1;
inline constexpr std::size_t kSelectQueueCapacity = 1;

// The object store of one destination. Methods in their slot order. The context is the caller's
// cancellation; the server backends hand it to every request.
class Client {
 public:
  virtual ~Client() = default;

  // An error also means the bucket cannot be used (the flag is then false).
  virtual base::Result<bool> BucketExists(const Context& ctx, const std::string& bucket) = 0;
  virtual base::Result<void> Copy(const Context& ctx, const std::string& bucket,
                                  const std::string& srcKey, const std::string& dstKey) = 0;
  virtual base::Result<void> CreateBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual base::Result<std::unique_ptr<ReadCloser>> Get(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& key) = 0;
  // Returns at once; a background task fills the queue (capacity 1) and closes it.
  virtual ChannelPtr<ListResult> List(const Context& ctx, const std::string& bucket,
                                      const std::string& prefix, bool recursive,
                                      bool withMetadata) = 0;
  // Reads `reader` to its end and never closes it; `options` may be null.
  virtual base::Result<void> Put(const Context& ctx, const std::string& bucket,
                                 const std::string& key, std::int64_t size, Reader* reader,
                                 const PutObjectOptions* options) = 0;
  // Deletes the keys sent through `keys` (the caller's queue, closed by the caller); the result
  // carries one error per failed deletion and is closed when all keys are handled.
  virtual ChannelPtr<base::Error> Remove(const Context& ctx, const std::string& bucket,
                                         ChannelPtr<std::string> keys) = 0;
  virtual base::Result<void> RemoveBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual base::Result<ChannelPtr<SelectResult>> SqlQuery(
      const Context& ctx, const std::string& bucket, const std::string& key,
      const std::vector<std::string>& conditions) = 0;
  virtual base::Result<ObjectInfo> Stat(const Context& ctx, const std::string& bucket,
                                        const std::string& key) = 0;
  // Writes prefix + name = decimal value for each counter of the backend; other keys stay.
  virtual void Statistics(StringMap& stats, std::string_view prefix) = 0;
  // Whether an object of this key and metadata could be stored at all (names and metadata within
  // the store's limits), asked before anything is written. A backend that knows no such limits
  // answers yes.
  virtual base::Result<void> CheckObject(const std::string& bucket, const std::string& key,
                                         const StringMap& metadata) const {
    (void)bucket;
    (void)key;
    (void)metadata;
    return {};
  }
};

// The error of a Put without a reader, the same for every backend.
base::Error InvalidReaderError();

// The query text of SqlQuery: head, then " where " and the first condition, then " and " and each
// further condition, inserted as the caller wrote them.
std::string SelectQueryText(std::string_view head, const std::vector<std::string>& conditions);

// Lower-cases a metadata key code point by code point; bytes that are not valid UTF-8 pass through
// unchanged.
std::string LowerCase(std::string_view text);

// A statistics counter: atomic, because several upload workers use one client at once.
class StatCounter {
 public:
  void add(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Writes prefix + name = value for each named counter, overwriting only those keys.
void WriteStatistics(
    StringMap& stats, std::string_view prefix,
    std::initializer_list<std::pair<std::string_view, const StatCounter*>> counters);

}  // namespace kelv::client
