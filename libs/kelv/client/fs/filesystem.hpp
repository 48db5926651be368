#pragma once
// The file-system layer under the file-system store: the operating system's, or an in-memory tree
// with the same results (errno included) for the calls the store makes. Both may be used from
// many threads at once. Errors carry the errno and read like "open /x: No such file or directory".

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/reader.hpp"

namespace kelv::client::fs {

struct FileInfo {
  std::int64_t size = 0;
  bool isDir = false;
};

struct DirEntry {
  std::string name;
  FileInfo info;  // of the entry itself (a symbolic link is not followed)
};

// An open file. Read() makes exactly one read call. Closing twice fails; a file that is dropped
// unclosed is closed then.
class File : public ReadCloser {
 public:
  virtual base::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // Writes all of data or fails.
  virtual base::Result<void> Write(std::span<const char> data) = 0;
  virtual base::Result<void> Sync() = 0;
  virtual const std::string& Name() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<void> Mkdir(const std::string& path, mode_t mode) = 0;
  // Makes the directory and every missing parent; an existing directory is success.
  virtual base::Result<void> MkdirAll(const std::string& path, mode_t mode) = 0;
  // For reading.
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // open(2) flags: O_RDONLY/O_WRONLY/O_RDWR, O_CREAT, O_EXCL, O_TRUNC (O_CLOEXEC is implied).
  virtual base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                                       mode_t mode) = 0;
  // Removes a file or an empty directory.
  virtual base::Result<void> Remove(const std::string& path) = 0;
  virtual base::Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // The entries without "." and "..", sorted by name byte by byte.
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
};

std::shared_ptr<FileSystem> OsFileSystem();
std::shared_ptr<FileSystem> NewMemFileSystem();

}  // namespace kelv::client::fs
