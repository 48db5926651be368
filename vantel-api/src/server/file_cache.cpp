/*
 * Holds file contents in a map by path, beside a list of the same paths in the order they came in.
 * Contents enter through offer, already read by the caller, and leave when find's stat differs or
 * room is short, oldest first; a hit does not make an entry younger. Map, list and byte count
 * change together under the mutex.
 */
#include "vantel-api/src/server/file_cache.hpp"

#include <utility>

namespace vantel_api::server {
namespace {

bool same_time(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// a <= b - d
bool at_least_before(const timespec& a, const timespec& b, std::chrono::nanoseconds d) noexcept {
  using namespace std::chrono;
  // With a settling time of 2 s, a change at 10.5 and a read started at 12.4 fail (10.5 > 10.4); a
  // start at 12.5 passes.
  const auto ta = seconds(a.tv_sec) + nanoseconds(a.tv_nsec);
  const auto tb = seconds(b.tv_sec) + nanoseconds(b.tv_nsec);
  return ta <= tb - d;
}

// The map node, the key and the order list's copy of it, roughly.
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

FileStamp FileStamp::of(const struct stat& st) noexcept {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool FileStamp::operator==(const FileStamp& o) const noexcept {
  return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size &&
         same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

FileCache::FileCache(std::size_t max_bytes, std::size_t max_file, std::chrono::nanoseconds settle)
    : max_bytes_(max_bytes), max_file_(max_file), settle_(settle) {}

bool FileCache::fits(off_t size) const noexcept {
  return size > 0 && static_cast<std::size_t>(size) <= max_file_;
}

std::optional<FileCache::Hit> FileCache::find(const std::string& path, bool folder_index) {
  if (auto hit = find_one(path)) return hit;
  if (folder_index) return find_one(path + "/index.html");
  return std::nullopt;
}

std::optional<FileCache::Hit> FileCache::find_one(const std::string& path) {
  FileStamp stamp;
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    // Copied out, as another thread may drop the entry once the lock is gone; the shared pointer
    // keeps the contents alive.
    stamp = it->second.stamp;
    bytes = it->second.bytes;
  }
  Hit hit;
  if (::stat(path.c_str(), &hit.st) == 0 && FileStamp::of(hit.st) == stamp) {
    hit.path = path;
    hit.bytes = std::move(bytes);
    return hit;
  }
  // Gone or changed: whoever asks next reads the file again.
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  // Another thread may have put newer contents here during the stat, so only the very buffer that
  // was looked up is dropped.
  if (it != entries_.end() && it->second.bytes == bytes) erase_locked(it);
  return std::nullopt;
}

void FileCache::offer(const std::string& path, const struct stat& before, const struct stat& after,
                      timespec read_start, std::shared_ptr<const std::string> bytes) {
  if (!S_ISREG(before.st_mode) || !fits(before.st_size) ||
      bytes->size() != static_cast<std::size_t>(before.st_size)) {
    return;
  }
  const FileStamp stamp = FileStamp::of(before);
  if (!(stamp == FileStamp::of(after)) || !at_least_before(before.st_ctim, read_start, settle_)) {
    return;
  }
  const std::size_t cost = bytes->size() + 2 * path.size() + kEntryOverhead;
  // Without this, one oversized file would empty the cache and still not fit.
  if (cost > max_bytes_) return;
  std::lock_guard lock(mu_);
  // An old entry has to go first: emplace leaves an existing key as it is, and the path would
  // stand in the list twice.
  if (const auto it = entries_.find(path); it != entries_.end()) erase_locked(it);
  while (bytes_ + cost > max_bytes_ && !order_.empty()) erase_locked(entries_.find(order_.front()));
  order_.push_back(path);
  entries_.emplace(path, Entry{stamp, std::move(bytes), std::prev(order_.end()), cost});
  bytes_ += cost;
}

void FileCache::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  // The map entry goes last, as its cost and list position are read from it. The caller holds the
  // mutex.
  bytes_ -= it->second.cost;
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::size_t FileCache::held_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t FileCache::held_files() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vantel_api::server
