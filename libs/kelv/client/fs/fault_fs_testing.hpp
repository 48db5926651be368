#pragma once
// A file-system layer for tests that fails chosen calls with a chosen errno and passes every other
// call to the layer below. Running as root, permission bits never fail a call, so this is how the
// store's handling of EACCES, EIO, ENOSPC and failing renames is shown.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/kelv/client/fs/filesystem.hpp"

namespace kelv::client::fs {

class FaultFs final : public FileSystem {
 public:
  enum class Op {
    Stat,
    Mkdir,
    MkdirAll,
    Open,
    OpenFile,
    Remove,
    Rename,
    ReadDir,
    Read,
    Seek,
    Write,
    Sync,
    Close
  };

  explicit FaultFs(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}

  // Fails calls of `op` whose path (for file calls: the file's name; for Rename: the source)
  // contains `pathPart`, with `err`, after `skip` such calls went through; `times` < 0: for ever.
  void fail(Op op, std::string pathPart, int err, int skip = 0, int times = -1);
  void clear();
  // How many calls of `op` were made (failed ones included).
  int calls(Op op) const;

  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<void> Mkdir(const std::string& path, mode_t mode) override;
  base::Result<void> MkdirAll(const std::string& path, mode_t mode) override;
  base::Result<std::unique_ptr<File>> Open(const std::string& path) override;
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                               mode_t mode) override;
  base::Result<void> Remove(const std::string& path) override;
  base::Result<void> Rename(const std::string& from, const std::string& to) override;
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;

  // The errno a call should fail with, 0 to let it through (used by the files it hands out too).
  int check(Op op, const std::string& path);

 private:
  struct Rule {
    Op op;
    std::string pathPart;
    int err;
    int skip;
    int times;
  };
  std::shared_ptr<FileSystem> inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<Op, int> calls_;
};

}  // namespace kelv::client::fs
