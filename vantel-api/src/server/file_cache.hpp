#pragma once
// A small bounded cache of the contents of small web-UI files, so that a file asked for again is
// answered from memory on the connection's own thread after one stat of its path, instead of a
// trip to the blocking pool for open, stat and read.
//
// Nothing stale is ever served: an entry is used only while a fresh stat of the path shows the
// same file (device, inode, type and mode, size, modification and change time). Every write,
// truncation, rename over the path, chmod or utime changes the change time; as file times are
// kept at the kernel's clock tick, a later write within the same tick as the read could keep
// them, so contents are only taken in while the file has been left alone for a settling time.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantel_api::server {

// What stat says of a file that tells one version of its contents from another.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) noexcept;
  bool operator==(const FileStamp& other) const noexcept;
};

class FileCache {
 public:
  // At most `max_bytes` in all (contents, paths and bookkeeping), files of at most `max_file`
  // bytes, taken in only when unchanged for `settle`.
  FileCache(std::size_t max_bytes, std::size_t max_file, std::chrono::nanoseconds settle);

  struct Hit {
    std::string path;                          // the file's path
    struct stat st {};                         // the fresh stat of it
    std::shared_ptr<const std::string> bytes;  // its whole contents
  };
  // The contents of `path` (or, with `folder_index`, of `path` + "/index.html" when `path`
  // itself is not held) if held and still the file's. Stats the path on the calling thread, but
  // only for a path that is held; a path that changed is dropped.
  std::optional<Hit> find(const std::string& path, bool folder_index);

  // Whether contents of this size are worth reading whole to offer them.
  bool fits(off_t size) const noexcept;
  // Takes in the whole contents of `path`, read from a descriptor whose fstat gave `before`
  // before the read and `after` after it, when the file was left alone long enough before the
  // read started (`read_start`, the realtime clock) and did not change meanwhile.
  void offer(const std::string& path, const struct stat& before, const struct stat& after,
             timespec read_start, std::shared_ptr<const std::string> bytes);

  std::size_t held_bytes() const;
  std::size_t held_files() const;

 private:
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const std::string> bytes;
    std::list<std::string>::iterator order;  // position in `order_`, oldest first
    std::size_t cost = 0;
  };
  std::optional<Hit> find_one(const std::string& path);
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it);

  const std::size_t max_bytes_;
  const std::size_t max_file_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;  // held only for map operations, never across a system call
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
  std::size_t bytes_ = 0;
};

}  // namespace vantel_api::server
