// An in-memory tree with the errno results of Linux for the calls the store makes. One mutex
// guards the whole tree and every file's bytes. An open file holds its node, so a rename over it
// leaves the reader on the content it opened.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "libs/kelv/client/fs/filesystem.hpp"

namespace kelv::client::fs {
namespace {

// Keeps directories and files as shared nodes under one root and gives errors the way system calls
// do, as an operation, a path and an errno code. A path is cut into names, then walked from the
// root to a node, or to its parent when an entry is to be added, removed or moved. Opening a path
// yields a handle that shares both the node and the tree, so reads and writes go straight to the
// node without another walk. A node uses `data` when it is a file and `kids` when `dir` is set; it
// knows neither its name nor its parent.
struct Node {
  bool dir = false;
  std::string data;
  std::map<std::string, std::shared_ptr<Node>> kids;  // std::string orders byte by byte
};

base::Error sysErr(std::string_view op, const std::string& path, int err) {
  return base::Error::fromErrno(fmt::format("{} {}", op, path), err);
}

// Cuts at slashes and drops empty pieces: "/a//b/" gives "a" and "b". Leading and trailing slashes
// leave no trace in the result, so callers that care about a trailing one must test the path
// itself.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct Tree {
  std::mutex mu;
  std::shared_ptr<Node> root = std::make_shared<Node>(Node{true, {}, {}});

  // Walks the path as Linux does: every step is taken from a directory (else ENOTDIR), ".." goes
  // up (not above the root), a missing step is ENOENT. `keepLast` stops before the last element
  // and returns its parent in `parent` and its name in `last`.
  int walk(const std::string& path, bool keepLast, std::shared_ptr<Node>& node, std::string* last) {
    const auto parts = split(path);
    // The chain of nodes from the root to the current one. Nodes have no parent link, so ".." is
    // done by popping; the root stays at the bottom, which keeps back() valid.
    std::vector<std::shared_ptr<Node>> stack{root};
    const std::size_t n = keepLast && !parts.empty() ? parts.size() - 1 : parts.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!stack.back()->dir) return ENOTDIR;
      const std::string& p = parts[i];
      if (p == ".") continue;
      if (p == "..") {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      auto it = stack.back()->kids.find(p);
      if (it == stack.back()->kids.end()) return ENOENT;
      stack.push_back(it->second);
    }
    node = stack.back();
    if (keepLast) {
      if (!node->dir) return ENOTDIR;
      if (parts.empty()) return EBUSY;  // the root itself
      *last = parts.back();
      // These names are never keys in `kids`, so they cannot be created, removed or renamed.
      // mkdirLocked turns this code into EEXIST.
      if (*last == "." || *last == "..") return EINVAL;
    } else if (!path.empty() && path.back() == '/' && !node->dir) {
      // A trailing slash demands a directory: "/a/f/" fails when f is a file. The loop cannot
      // notice this, because split has dropped the slash.
      return ENOTDIR;
    }
    return 0;
  }
};

// An open handle with its own position and access rights. Handles on the same node share its
// bytes, so a write through one is seen by the others; the position and closed flag are guarded by
// the tree's mutex too.
class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<Tree> t, std::shared_ptr<Node> n, std::string name, bool canRead,
          bool canWrite)
      : tree_(std::move(t)),
        node_(std::move(n)),
        name_(std::move(name)),
        read_(canRead),
        write_(canWrite) {}

  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(tree_->mu);
    if (closed_ || !read_) return std::unexpected(sysErr("read", name_, EBADF));
    if (node_->dir) return std::unexpected(sysErr("read", name_, EISDIR));
    // Seek may have put the position past the end. Returning zero here also keeps the unsigned
    // subtraction below from wrapping. With 10 bytes and position 8, a buffer of 4 gets 2.
    if (pos_ >= node_->data.size()) return std::size_t{0};
    const std::size_t n = std::min(buf.size(), node_->data.size() - pos_);
    std::memcpy(buf.data(), node_->data.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::lock_guard lk(tree_->mu);
    if (closed_) return std::unexpected(sysErr("seek", name_, EBADF));
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
      base = static_cast<std::int64_t>(pos_);
    else if (whence == SEEK_END)
      base = static_cast<std::int64_t>(node_->data.size());
    else if (whence != SEEK_SET)
      return std::unexpected(sysErr("seek", name_, EINVAL));
    // Only a negative target is refused; one past the end is allowed and does not change the
    // file's size. With 5 bytes, SEEK_END and -2 give position 3.
    if (base + offset < 0) return std::unexpected(sysErr("seek", name_, EINVAL));
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  base::Result<void> Write(std::span<const char> data) override {
    std::lock_guard lk(tree_->mu);
    if (closed_ || !write_) return std::unexpected(sysErr("write", name_, EBADF));
    // Grows the file only when the write ends past its current end. A gap left by Seek is filled
    // with zero bytes: 3 bytes, position 5 and a write of 2 give size 7, with bytes 3 and 4 zero.
    if (node_->data.size() < pos_ + data.size()) node_->data.resize(pos_ + data.size());
    std::memcpy(node_->data.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    return {};
  }
  base::Result<void> Sync() override {
    std::lock_guard lk(tree_->mu);
    if (closed_) return std::unexpected(sysErr("sync", name_, EBADF));
    return {};
  }
  base::Result<void> Close() override {
    std::lock_guard lk(tree_->mu);
    if (closed_) return std::unexpected(sysErr("close", name_, EBADF));
    closed_ = true;
    return {};
  }
  const std::string& Name() const override { return name_; }

 private:
  // Shared ownership keeps the mutex alive for handles that outlast the file system object.
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<Node> node_;
  std::string name_;
  bool read_, write_;
  bool closed_ = false;
  std::size_t pos_ = 0;
};

class MemFs final : public FileSystem {
 public:
  base::Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard lk(t_->mu);
    std::shared_ptr<Node> n;
    if (int e = t_->walk(path, false, n, nullptr)) return std::unexpected(sysErr("stat", path, e));
    return FileInfo{n->dir ? 0 : static_cast<std::int64_t>(n->data.size()), n->dir};
  }
  base::Result<void> Mkdir(const std::string& path, mode_t) override {
    std::lock_guard lk(t_->mu);
    if (int e = mkdirLocked(path)) return std::unexpected(sysErr("mkdir", path, e));
    return {};
  }
  // Walks ever longer prefixes, "/a" then "/a/b", creating those that are missing. Existing
  // directories are passed over, so repeating the call succeeds. Directories made before a failure
  // stay.
  base::Result<void> MkdirAll(const std::string& path, mode_t) override {
    std::lock_guard lk(t_->mu);
    std::string running = path.starts_with('/') ? "/" : "";
    for (const auto& p : split(path)) {
      running += running.empty() || running.back() == '/' ? p : "/" + p;
      std::shared_ptr<Node> n;
      const int e = t_->walk(running, false, n, nullptr);
      if (e == 0) {
        if (!n->dir) return std::unexpected(sysErr("mkdir", path, ENOTDIR));
        continue;
      }
      if (e != ENOENT) return std::unexpected(sysErr("mkdir", path, e));
      if (int m = mkdirLocked(running)) return std::unexpected(sysErr("mkdir", path, m));
    }
    return {};
  }
  base::Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // Takes no lock here: OpenFile locks the same mutex, which is not recursive.
    return OpenFile(path, O_RDONLY, 0);
  }
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                               mode_t) override {
    std::lock_guard lk(t_->mu);
    const int acc = flags & O_ACCMODE;
    const bool canWrite = acc == O_WRONLY || acc == O_RDWR;
    std::shared_ptr<Node> parent;
    std::string name;
    std::shared_ptr<Node> n;
    int e = t_->walk(path, false, n, nullptr);
    if (e == ENOENT && (flags & O_CREAT)) {
      // ENOENT may mean a missing last name or a missing directory on the way. This second walk
      // tells them apart: it fails again in the latter case, so O_CREAT never makes parent
      // directories.
      if (int pe = t_->walk(path, true, parent, &name))
        return std::unexpected(sysErr("open", path, pe == EBUSY ? EISDIR : pe));
      if (!path.empty() && path.back() == '/') return std::unexpected(sysErr("open", path, EISDIR));
      n = std::make_shared<Node>();
      parent->kids[name] = n;
      e = 0;
    } else if (e == 0 && (flags & O_CREAT) && (flags & O_EXCL)) {
      e = EEXIST;
    }
    if (e != 0) return std::unexpected(sysErr("open", path, e));
    if (n->dir && canWrite) return std::unexpected(sysErr("open", path, EISDIR));
    // Clears the shared node in place, so handles already open on this file see it empty as well.
    if ((flags & O_TRUNC) && canWrite) n->data.clear();
    return std::unique_ptr<File>(std::make_unique<MemFile>(t_, n, path, acc != O_WRONLY, canWrite));
  }
  base::Result<void> Remove(const std::string& path) override {
    std::lock_guard lk(t_->mu);
    std::shared_ptr<Node> parent;
    std::string name;
    if (int e = t_->walk(path, true, parent, &name))
      return std::unexpected(sysErr("remove", path, e));
    auto it = parent->kids.find(name);
    if (it == parent->kids.end()) return std::unexpected(sysErr("remove", path, ENOENT));
    if (it->second->dir && !it->second->kids.empty())
      return std::unexpected(sysErr("remove", path, ENOTEMPTY));
    if (!it->second->dir && !path.empty() && path.back() == '/')
      return std::unexpected(sysErr("remove", path, ENOTDIR));
    // Drops only the tree's reference; a handle still open on the node can go on using its bytes.
    parent->kids.erase(it);
    return {};
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lk(t_->mu);
    const std::string what = fmt::format("{} {}", from, to);
    std::shared_ptr<Node> fp, tp;
    std::string fname, tname;
    if (int e = t_->walk(from, true, fp, &fname)) return std::unexpected(sysErr("rename", what, e));
    auto src = fp->kids.find(fname);
    if (src == fp->kids.end()) return std::unexpected(sysErr("rename", what, ENOENT));
    if (int e = t_->walk(to, true, tp, &tname)) return std::unexpected(sysErr("rename", what, e));
    const std::shared_ptr<Node> moving = src->second;
    // Moving "/a" to "/a/b" would hang a directory beneath itself, cutting it off from the root
    // and making a cycle of shared pointers that is never freed.
    if (moving->dir && contains(moving, tp)) return std::unexpected(sysErr("rename", what, EINVAL));
    auto dst = tp->kids.find(tname);
    if (dst != tp->kids.end()) {
      // Source and target are the same entry. This must come before the emptiness test, which
      // would otherwise reject renaming a full directory to itself.
      if (dst->second == moving) return {};
      if (!moving->dir && dst->second->dir) return std::unexpected(sysErr("rename", what, EISDIR));
      if (moving->dir && !dst->second->dir) return std::unexpected(sysErr("rename", what, ENOTDIR));
      if (dst->second->dir && !dst->second->kids.empty())
        return std::unexpected(sysErr("rename", what, ENOTEMPTY));
    }
    // All checks are done by now, so a refused rename leaves the tree untouched. `moving` holds
    // the node while it is in neither map, and the lock hides that moment from other callers.
    fp->kids.erase(src);
    tp->kids[tname] = moving;
    return {};
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    std::lock_guard lk(t_->mu);
    std::shared_ptr<Node> n;
    if (int e = t_->walk(path, false, n, nullptr)) return std::unexpected(sysErr("open", path, e));
    if (!n->dir) return std::unexpected(sysErr("readdirent", path, ENOTDIR));
    std::vector<DirEntry> out;
    out.reserve(n->kids.size());
    for (const auto& [name, k] : n->kids) {
      out.push_back(
          DirEntry{name, FileInfo{k->dir ? 0 : static_cast<std::int64_t>(k->data.size()), k->dir}});
    }
    return out;
  }

 private:
  // Needs the mutex held by the caller. Returns a bare errno code so that MkdirAll can report the
  // full path it was given rather than the prefix that failed. The root, "." and ".." come back
  // from walk as EBUSY or EINVAL and become EEXIST here.
  int mkdirLocked(const std::string& path) {
    std::shared_ptr<Node> parent;
    std::string name;
    if (int e = t_->walk(path, true, parent, &name)) return e == EBUSY || e == EINVAL ? EEXIST : e;
    if (parent->kids.contains(name)) return EEXIST;
    parent->kids[name] = std::make_shared<Node>(Node{true, {}, {}});
    return 0;
  }
  // Tells whether `n` is `dir` itself or a directory somewhere below it, comparing nodes by
  // identity. The recursion ends because Rename keeps the tree free of cycles.
  static bool contains(const std::shared_ptr<Node>& dir, const std::shared_ptr<Node>& n) {
    if (dir == n) return true;
    for (const auto& [_, k] : dir->kids) {
      if (k->dir && contains(k, n)) return true;
    }
    return false;
  }

  std::shared_ptr<Tree> t_ = std::make_shared<Tree>();
};

}  // namespace

std::shared_ptr<FileSystem> NewMemFileSystem() { return std::make_shared<MemFs>(); }

}  // namespace kelv::client::fs
