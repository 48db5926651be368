#pragma once
// The file-system store: buckets are directories below <root>/buckets, every object one object
// file at <bucket directory>/<key>, written through <root>/work. Over the operating system's file
// system or an in-memory tree owned by the client. It takes no lock: of two writes to one key the
// later rename wins.
//
// Names never leave the store's root: a bucket name may not be empty, ".", "..", or hold "/" or
// NUL; a key may not hold an empty, "." or ".." element (so no leading "/"), NUL or any other
// control byte.

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/fs/filesystem.hpp"

namespace kelv::client::fs {

class FsClient final : public Client {
 public:
  FsClient(std::shared_ptr<FileSystem> fs, const std::string& root, bool sync);

  base::Result<bool> BucketExists(const Context& ctx, const std::string& bucket) override;
  base::Result<void> Copy(const Context& ctx, const std::string& bucket, const std::string& srcKey,
                          const std::string& dstKey) override;
  base::Result<void> CreateBucket(const Context& ctx, const std::string& bucket) override;
  base::Result<std::unique_ptr<ReadCloser>> Get(const Context& ctx, const std::string& bucket,
                                                const std::string& key) override;
  ChannelPtr<ListResult> List(const Context& ctx, const std::string& bucket,
                              const std::string& prefix, bool recursive,
                              bool withMetadata) override;
  base::Result<void> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                         std::int64_t size, Reader* reader,
                         const PutObjectOptions* options) override;
  ChannelPtr<base::Error> Remove(const Context& ctx, const std::string& bucket,
                                 ChannelPtr<std::string> keys) override;
  base::Result<void> RemoveBucket(const Context& ctx, const std::string& bucket) override;
  base::Result<ChannelPtr<SelectResult>> SqlQuery(
      const Context& ctx, const std::string& bucket, const std::string& key,
      const std::vector<std::string>& conditions) override;
  base::Result<ObjectInfo> Stat(const Context& ctx, const std::string& bucket,
                                const std::string& key) override;
  void Statistics(StringMap& stats, std::string_view prefix) override;
  // Every element of the object's path fits a file name (255 bytes), the path fits the system's
  // path length, and the metadata fits its block.
  base::Result<void> CheckObject(const std::string& bucket, const std::string& key,
                                 const StringMap& metadata) const override;

  const std::string& bucketsDir() const { return bucketsDir_; }
  const std::string& workDir() const { return workDir_; }

 private:
  base::Result<void> checkBucket(const std::string& bucket);
  base::Result<void> buildPath(const std::string& path);
  base::Result<void> writeObject(const std::string& path, std::span<Reader* const> readers);
  base::Result<void> pathFirst(const std::string& path, base::Error err);
  std::string bucketDir(const std::string& bucket) const { return bucketsDir_ + "/" + bucket; }

  std::shared_ptr<FileSystem> fs_;
  std::string bucketsDir_;
  std::string workDir_;
  bool sync_;
  // Taken by the removal of empty directories, and shared by the writes that make their path
  // and rename into it (only those whose first rename found a directory missing).
  std::shared_mutex pruneMu_;
};

// A client over the operating system's file system, or a new empty in-memory tree. Makes
// <root>/buckets and <root>/work (0750) when they are missing, never the root itself.
base::Result<std::shared_ptr<Client>> NewFsClient(const std::string& root, bool sync,
                                                  bool inMemory);
// The same over a file-system layer of the caller's (the tests' fault-injecting one).
base::Result<std::shared_ptr<FsClient>> NewFsClientOn(std::shared_ptr<FileSystem> fs,
                                                      const std::string& root, bool sync);

// The name checks of the store.
bool ValidKey(std::string_view key);
bool ValidBucketName(std::string_view bucket);

}  // namespace kelv::client::fs
