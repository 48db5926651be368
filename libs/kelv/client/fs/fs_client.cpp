#include "libs/kelv/client/fs/fs_client.hpp"

#include <cerrno>
#include <climits>
#include <set>
#include <thread>

#include "libs/kelv/client/fs/fs_select.hpp"
#include "libs/kelv/client/fs/object_file.hpp"

namespace kelv::client::fs {

namespace {

constexpr mode_t dirMode = 0750;

base::Error missingBucket(const std::string& bucket) {
  return base::Error(fmt::format("bucket '{}' does not exists", bucket));
}
base::Error invalidBucket() { return base::Error("invalid bucket name"); }
base::Error emptyKey() { return base::Error("empty key"); }
base::Error invalidKey() { return base::Error("invalid key"); }

// "empty key", then "invalid key".
base::Result<void> checkKey(const std::string& key) {
  if (key.empty()) return std::unexpected(emptyKey());
  if (!ValidKey(key)) return std::unexpected(invalidKey());
  return {};
}

// A key's directory for pruning: without its last element, runs of "/" collapsed, "." for none.
std::string parentOf(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= key.size()) {
    const std::size_t j = std::min(key.find('/', i), key.size());
    if (j > i) parts.push_back(key.substr(i, j - i));
    i = j + 1;
  }
  if (!parts.empty()) parts.pop_back();
  if (parts.empty()) return ".";
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct ListJob {
  std::shared_ptr<FileSystem> fs;
  std::string base;
  std::string prefix;
  bool recursive;
  bool withMetadata;
  ChannelPtr<ListResult> out;

  bool send(ListResult r) { return out->send(std::move(r)).has_value(); }
  bool sendErr(base::Error e) { return send(ListResult{{}, std::move(e)}); }

  // Lists one directory; false ends the whole listing (the receiver gave up).
  bool readDir(const std::string& dir, bool top) {
    auto entries = fs->ReadDir(dir.empty() ? base + "/" : base + "/" + dir);
    if (!entries) {
      // A start directory that is not there is an empty listing; one that cannot be read is
      // reported rather than passed off as empty.
      if (top && !entries.error().is(ENOENT) && !entries.error().is(ENOTDIR))
        sendErr(std::move(entries.error()));
      return true;
    }
    std::vector<ListResult> dirs;
    for (const DirEntry& e : *entries) {
      std::string key = dir.empty()          ? e.name
                        : dir.ends_with('/') ? dir + e.name
                                             : dir + "/" + e.name;
      if (!key.starts_with(prefix)) continue;
      if (e.info.isDir) {
        if (!recursive) {
          dirs.push_back(ListResult{ObjectInfo{key + "/", 0, {}, {}}, std::nullopt});
        } else if (!readDir(key, false)) {
          return false;
        }
        continue;
      }
      ObjectInfo info{key, e.info.size - static_cast<std::int64_t>(objectDataOffset), {}, {}};
      if (withMetadata) {
        auto md = readMetadata(*fs, base + "/" + key);
        if (!md) {
          // This level ends here; at the top that is the end of the listing.
          sendErr(std::move(md.error()));
          return !top && !out->cancelled();
        }
        if (auto ct = md->system.find(std::string(contentTypeKey)); ct != md->system.end())
          info.ContentType = ct->second;
        info.Metadata = std::move(md->user);
        // The size of the file the metadata came from, not of the one the listing saw.
        info.Size = md->fileSize - static_cast<std::int64_t>(objectDataOffset);
      }
      if (!send(ListResult{std::move(info), std::nullopt})) return false;
    }
    for (auto& d : dirs) {
      if (!send(std::move(d))) return false;
    }
    return true;
  }
};

}  // namespace

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = std::min(key.find('/', i), key.size());
    const std::string_view seg = key.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == key.size()) return true;
    i = j + 1;
  }
}

bool ValidBucketName(std::string_view bucket) {
  return !bucket.empty() && bucket != "." && bucket != ".." &&
         bucket.find('/') == std::string_view::npos && bucket.find('\0') == std::string_view::npos;
}

FsClient::FsClient(std::shared_ptr<FileSystem> fs, const std::string& root, bool sync)
    : fs_(std::move(fs)), bucketsDir_(root + "/buckets"), workDir_(root + "/work"), sync_(sync) {}

base::Result<void> FsClient::checkBucket(const std::string& bucket) {
  if (!bucket.empty() && !ValidBucketName(bucket)) return std::unexpected(invalidBucket());
  static const Context background;  // the file system needs no cancellation
  auto ok = BucketExists(background, bucket);
  if (!ok || !*ok) return std::unexpected(missingBucket(bucket));
  return {};
}

// Makes the missing directories of the object path `path`.
base::Result<void> FsClient::buildPath(const std::string& path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    parts.push_back(std::string_view(path).substr(i, j - i));
    i = j + 1;
  }
  std::string running = path.starts_with('/') ? "/" : "";
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k].empty()) continue;
    if (!running.empty() && running != "/") running += '/';
    running += parts[k];
    if (!fs_->Stat(running)) {
      if (auto r = fs_->MkdirAll(running, dirMode); !r) return r;
    }
  }
  return {};
}

// A Put or Copy that fails reports what it would have reported had it made the object's path
// before anything else: a path that cannot be made is the error, else `err`; and the
// directories made on the way stay.
base::Result<void> FsClient::pathFirst(const std::string& path, base::Error err) {
  if (auto r = buildPath(path); !r) return r;
  return std::unexpected(std::move(err));
}

base::Result<void> FsClient::writeObject(const std::string& path,
                                         std::span<Reader* const> readers) {
  // Nearly every object goes to a directory that is there already, so the directories of the
  // path are looked at only once the rename into place fails. A missing one is made and the
  // rename tried again. The removal of empty directories (Remove, or a cleanup beside the store)
  // may take one away again, before the rename or while the path is made (mkdir then fails with
  // ENOENT or EEXIST); both are tried again, as it takes a run of such races to fail the write.
  // This client's own removals wait meanwhile: writers beside a busy remover otherwise lost the
  // race eight times in a row now and then, each mkdir of the path undone before the next.
  constexpr int attempts = 8;
  int attempt = 0;
  bool pathLookedAt = false;
  std::shared_lock<std::shared_mutex> noPrune(pruneMu_, std::defer_lock);
  const RenameFailed renameFailed = [&](const base::Error& err) -> base::Result<void> {
    pathLookedAt = true;
    if (!noPrune.owns_lock()) noPrune.lock();
    auto made = buildPath(path);
    const bool raced = made ? err.is(ENOENT) : made.error().is(ENOENT) || made.error().is(EEXIST);
    if (!raced || ++attempt == attempts) return made ? std::unexpected(err) : made;
    return {};
  };
  auto r = safeWrite(*fs_, workDir_, sync_, path, readers, renameFailed);
  if (!r && !pathLookedAt && r.error().is(ENOENT)) {
    // The work directory is missing (the store's tree was made after this client, by another
    // program that made only the buckets): the temporary file could not be made, so nothing has
    // been read yet. It is made now, below a root that must exist, and the write goes again.
    // A write that failed beside another one may find it made already by the other.
    if (auto made = fs_->Mkdir(workDir_, dirMode); made || made.error().is(EEXIST)) {
      r = safeWrite(*fs_, workDir_, sync_, path, readers, renameFailed);
    }
  }
  if (!r && !pathLookedAt) return pathFirst(path, std::move(r.error()));
  return r;
}

base::Result<bool> FsClient::BucketExists(const Context&, const std::string& bucket) {
  if (bucket.empty()) return base::fail("empty bucket name");
  if (!ValidBucketName(bucket)) return std::unexpected(invalidBucket());
  return fs_->Stat(bucketDir(bucket)).has_value();
}

base::Result<void> FsClient::CreateBucket(const Context&, const std::string& bucket) {
  if (bucket.empty()) return base::fail("empty bucket name");
  if (!ValidBucketName(bucket)) return std::unexpected(invalidBucket());
  return fs_->Mkdir(bucketDir(bucket), dirMode);
}

base::Result<void> FsClient::RemoveBucket(const Context&, const std::string& bucket) {
  if (auto r = checkBucket(bucket); !r) return r;
  return fs_->Remove(bucketDir(bucket));
}

base::Result<void> FsClient::Put(const Context&, const std::string& bucket, const std::string& key,
                                 std::int64_t, Reader* reader, const PutObjectOptions* options) {
  if (auto r = checkBucket(bucket); !r) return r;
  if (auto r = checkKey(key); !r) return r;
  if (reader == nullptr) return std::unexpected(InvalidReaderError());
  static const StringMap noMetadata;
  const StringMap& user = options != nullptr ? options->Metadata : noMetadata;
  // An empty key or one starting with "#" would not read back (the row is refused or is a
  // comment), so it is refused before anything is made.
  for (const auto& [k, v] : user) {
    if (k.empty() || k.front() == '#') return base::fail("invalid metadata key");
  }
  const std::string path = bucketDir(bucket) + "/" + key;
  auto block =
      composeMetadataBlock(user, options != nullptr ? std::string_view(options->ContentType) : "");
  if (!block) return pathFirst(path, std::move(block.error()));
  StringReader head(std::string_view(objectHeader.data(), objectHeader.size()));
  StringReader meta(*block);
  Reader* const readers[] = {&head, &meta, reader};
  return writeObject(path, readers);
}

base::Result<std::unique_ptr<ReadCloser>> FsClient::Get(const Context&, const std::string& bucket,
                                                        const std::string& key) {
  if (auto r = checkBucket(bucket); !r) return std::unexpected(std::move(r.error()));
  if (auto r = checkKey(key); !r) return std::unexpected(std::move(r.error()));
  auto f = objectReader(*fs_, bucketDir(bucket) + "/" + key, true);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::unique_ptr<ReadCloser>(std::move(*f));
}

base::Result<ObjectInfo> FsClient::Stat(const Context&, const std::string& bucket,
                                        const std::string& key) {
  if (auto r = checkBucket(bucket); !r) return std::unexpected(std::move(r.error()));
  if (auto r = checkKey(key); !r) return std::unexpected(std::move(r.error()));
  const std::string path = bucketDir(bucket) + "/" + key;
  auto md = readMetadata(*fs_, path);
  if (!md) return std::unexpected(std::move(md.error()));
  ObjectInfo out{
      key, md->fileSize - static_cast<std::int64_t>(objectDataOffset), {}, std::move(md->user)};
  if (auto ct = md->system.find(std::string(contentTypeKey)); ct != md->system.end())
    out.ContentType = ct->second;
  return out;
}

base::Result<void> FsClient::Copy(const Context&, const std::string& bucket,
                                  const std::string& srcKey, const std::string& dstKey) {
  if (auto r = checkBucket(bucket); !r) return r;
  // Both keys are tested for emptiness before either is tested further.
  if (srcKey.empty() || dstKey.empty()) return std::unexpected(emptyKey());
  if (auto r = checkKey(srcKey); !r) return r;
  if (auto r = checkKey(dstKey); !r) return r;
  auto src = fs_->Open(bucketDir(bucket) + "/" + srcKey);
  if (!src) return std::unexpected(std::move(src.error()));
  Reader* const readers[] = {src->get()};
  auto r = writeObject(bucketDir(bucket) + "/" + dstKey, readers);
  (void)(*src)->Close();
  return r;
}

ChannelPtr<ListResult> FsClient::List(const Context&, const std::string& bucket,
                                      const std::string& prefix, bool recursive,
                                      bool withMetadata) {
  auto out = MakeChannel<ListResult>(kListQueueCapacity);
  auto failNow = [&](base::Error e) {
    (void)out->send(ListResult{{}, std::move(e)});
    out->close();
    return out;
  };
  if (auto r = checkBucket(bucket); !r) return failNow(std::move(r.error()));
  const auto slash = prefix.rfind('/');
  std::string start = slash == std::string::npos ? "" : prefix.substr(0, slash);
  if (!start.empty() && !ValidKey(start)) return failNow(invalidKey());
  auto job = std::make_shared<ListJob>(
      ListJob{fs_, bucketDir(bucket), prefix, recursive, withMetadata, out});
  std::thread([job, start = std::move(start)] {
    job->readDir(start, true);
    job->out->close();
  }).detach();
  return out;
}

ChannelPtr<base::Error> FsClient::Remove(const Context&, const std::string& bucket,
                                         ChannelPtr<std::string> keys) {
  auto errs = MakeChannel<base::Error>(1);
  auto bucketOk = checkBucket(bucket);
  if (!bucketOk) (void)errs->send(std::move(bucketOk.error()));  // fits: the queue holds one
  // The whole key queue is read before returning, also for a missing bucket.
  std::vector<std::string> all;
  while (auto k = keys->recv()) all.push_back(std::move(*k));
  if (!bucketOk) {
    errs->close();
    return errs;
  }
  const std::string base = bucketDir(bucket);
  std::vector<base::Error> failed;
  std::set<std::string> dirs;
  for (const std::string& key : all) {
    if (key.empty()) {
      failed.push_back(emptyKey());
    } else if (!ValidKey(key)) {
      failed.push_back(invalidKey());
      continue;
    } else if (auto r = fs_->Remove(base + "/" + key); !r) {
      failed.push_back(std::move(r.error()));
    }
    dirs.insert(parentOf(key));
  }
  // Directories left empty go, upwards, but never the bucket directory itself; not while a
  // write of this client makes its path.
  std::unique_lock<std::shared_mutex> pruning(pruneMu_);
  for (std::string dir : dirs) {
    while (!dir.empty() && dir != "." && dir != "/") {
      const std::string path = base + "/" + dir;
      auto entries = fs_->ReadDir(path);
      if (!entries || !entries->empty()) break;
      if (auto r = fs_->Remove(path); !r) {
        failed.push_back(std::move(r.error()));
        break;
      }
      dir = parentOf(dir);
    }
  }
  pruning.unlock();
  // Errors that fit in the queue are handed over now; a task to wait for the reader is started
  // only for more. Nearly every call fails at most once, and a thread per call is a cost of its
  // own beside a busy remover.
  const bool fits = failed.size() <= 1;
  auto deliver = [errs, failed = std::move(failed)]() mutable {
    for (auto& e : failed) {
      if (!errs->send(std::move(e))) break;
    }
    errs->close();
  };
  if (fits) {
    deliver();
  } else {
    std::thread(std::move(deliver)).detach();
  }
  return errs;
}

base::Result<ChannelPtr<SelectResult>> FsClient::SqlQuery(
    const Context&, const std::string& bucket, const std::string& key,
    const std::vector<std::string>& conditions) {
  if (auto r = checkBucket(bucket); !r) return std::unexpected(std::move(r.error()));
  if (auto r = checkKey(key); !r) return std::unexpected(std::move(r.error()));
  auto f = objectReader(*fs_, bucketDir(bucket) + "/" + key, true);
  if (!f) return std::unexpected(std::move(f.error()));
  std::unique_ptr<File> stream = std::move(*f);
  // Each condition is parsed alone and must be one whole condition, so that no text of one can
  // close a parenthesis, end the clause or add a LIMIT; each then stands in its own parentheses.
  std::vector<std::string> wrapped;
  for (const std::string& c : conditions) {
    if (auto r = sql::CheckCondition(c); !r) {
      (void)stream->Close();
      return std::unexpected(std::move(r.error()));
    }
    wrapped.push_back("(" + c + ")");
  }
  auto sel = FsSelect::New(SelectQueryText("select * from s3object", wrapped));
  if (!sel) {
    (void)stream->Close();
    return std::unexpected(std::move(sel.error()));
  }
  if (auto r = (*sel)->Open(std::move(stream)); !r) return std::unexpected(std::move(r.error()));
  std::weak_ptr<FsSelect> weak = *sel;
  return (*sel)->Evaluate([weak] {
    if (auto s = weak.lock()) (void)s->Close();
  });
}

void FsClient::Statistics(StringMap&, std::string_view) {}

base::Result<void> FsClient::CheckObject(const std::string& bucket, const std::string& key,
                                         const StringMap& metadata) const {
  if (!ValidBucketName(bucket)) return std::unexpected(invalidBucket());
  if (auto r = checkKey(key); !r) return r;
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t j = std::min(key.find('/', i), key.size());
    if (j - i > NAME_MAX) {
      return base::failf("key element of {} bytes is longer than a file name ({} bytes)", j - i,
                         NAME_MAX);
    }
    i = j + 1;
  }
  const std::size_t path = bucketsDir_.size() + 1 + bucket.size() + 1 + key.size();
  if (path >= PATH_MAX) {
    return base::failf("object path of {} bytes is longer than a path ({} bytes)", path,
                       PATH_MAX - 1);
  }
  for (const auto& [k, v] : metadata) {
    if (k.empty() || k.front() == '#') return base::fail("invalid metadata key");
  }
  if (auto block = composeMetadataBlock(metadata, ""); !block)
    return std::unexpected(std::move(block.error()));
  return {};
}

base::Result<std::shared_ptr<FsClient>> NewFsClientOn(std::shared_ptr<FileSystem> fs,
                                                      const std::string& root, bool sync) {
  if (root.empty()) return base::fail("empty root");
  auto c = std::make_shared<FsClient>(fs, root, sync);
  FileSystem& f = *fs;
  for (const std::string& dir : {c->bucketsDir(), c->workDir()}) {
    // Best effort: a store whose root is missing still gets a client, whose buckets are missing.
    if (!f.Stat(dir)) (void)f.Mkdir(dir, dirMode);
  }
  return c;
}

base::Result<std::shared_ptr<Client>> NewFsClient(const std::string& root, bool sync,
                                                  bool inMemory) {
  if (root.empty()) return base::fail("empty root");
  auto c = NewFsClientOn(inMemory ? NewMemFileSystem() : OsFileSystem(), root, sync);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::shared_ptr<Client>(std::move(*c));
}

}  // namespace kelv::client::fs
