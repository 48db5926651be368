#include "libs/kelv/client/fs/object_file.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>

#include <chrono>
#include <cstring>

#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

namespace kelv::client::fs {

base::Result<std::string> composeMetadataBlock(const StringMap& user,
                                               std::string_view contentType) {
  std::string text;
  for (const auto& [k, v] : user) {
    const std::string key = LowerCase(k);
    const std::string_view row[] = {key, v};
    csvparser::WriteRow(text, row);
  }
  const std::string_view ctRow[] = {contentTypeKey,
                                    contentType.empty() ? kDefaultContentType : contentType};
  csvparser::WriteRow(text, ctRow);
  text.push_back('#');
  if (text.size() > metadataBlockSize) {
    return base::failf("meta data exeeds maximum ({}) size", metadataBlockSize);
  }
  text.resize(metadataBlockSize, '\0');
  return text;
}

base::Result<std::unique_ptr<File>> objectReader(FileSystem& fs, const std::string& path,
                                                 bool seek) {
  auto info = fs.Stat(path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->size < static_cast<std::int64_t>(objectDataOffset))
    return base::fail("invalid object size");
  auto f = fs.Open(path);
  if (!f) return std::unexpected(std::move(f.error()));
  std::array<char, objectHeader.size()> head{};
  auto n = (*f)->Read(head);
  auto refuse = [&](base::Error e) -> base::Result<std::unique_ptr<File>> {
    (void)(*f)->Close();
    return std::unexpected(std::move(e));
  };
  if (!n) return refuse(std::move(n.error()));
  if (*n < head.size()) return refuse(base::Error("failed to read object header"));
  if (std::memcmp(head.data(), objectHeader.data(), 4) != 0)
    return refuse(base::Error("invalid magic number"));
  if (std::memcmp(head.data() + 4, objectHeader.data() + 4, 3) != 0)
    return refuse(base::Error("invalid object version"));
  if (seek) {
    if (auto s = (*f)->Seek(static_cast<std::int64_t>(objectDataOffset), SEEK_SET); !s) {
      return refuse(std::move(s.error()));
    }
  }
  return std::move(*f);
}

base::Result<ObjectMetadata> readMetadata(FileSystem& fs, const std::string& path) {
  auto f = objectReader(fs, path, false);
  if (!f) return std::unexpected(std::move(f.error()));
  // Only the block is read: the data that follows is never looked at.
  std::string block(metadataBlockSize, '\0');
  std::size_t have = 0;
  while (have < block.size()) {
    auto n = (*f)->Read(std::span<char>(block.data() + have, block.size() - have));
    if (!n) {
      (void)(*f)->Close();
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) break;
    have += *n;
  }
  block.resize(have);
  auto size = (*f)->Seek(0, SEEK_END);
  (void)(*f)->Close();
  if (!size) return std::unexpected(std::move(size.error()));

  ObjectMetadata md;
  md.fileSize = *size;
  csvparser::Parser p(csvparser::MetadataDialect(), block);
  for (;;) {
    auto rec = p.next();
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!*rec) break;
    auto& row = **rec;
    if (row.size() != 2) return base::fail("invalid metadata");
    std::string key = LowerCase(row[0]);
    if (key.empty()) return base::fail("invalid metadata key");
    auto& into = key.starts_with(systemKeyPrefix) ? md.system : md.user;
    into[std::move(key)] = std::move(row[1]);
  }
  return md;
}

base::Result<std::unique_ptr<File>> tempFile(FileSystem& fs, const std::string& dir) {
  base::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto f =
        fs.OpenFile(fmt::format("{}/tmp{}", dir, ns), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (f) return f;
    if (!f.error().is(EEXIST)) return f;
    last = std::move(f.error());
  }
  return std::unexpected(std::move(last));
}

namespace {

// One buffer per thread: the data passes through it on its way from the readers to the file, and
// several readers' bytes share a write (the header and block go out with the first data).
constexpr std::size_t copyBufferSize = 256 * 1024;

std::span<char> copyBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[copyBufferSize]);
  return {buf.get(), copyBufferSize};
}

// Moves what is left of `in` to `out` inside the kernel, from both descriptors' file offsets
// (one copy instead of two through the buffer). False when the kernel cannot or did not finish:
// the caller then goes on with Read and Write from where this stopped, which either completes the
// copy or reports the failure with the reader's or the file's own error.
bool kernelCopy(int out, int in) {
  constexpr std::size_t step = std::size_t{1} << 30;
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, step);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno != EINTR) return false;
  }
}

base::Result<void> copyAll(File& out, std::span<Reader* const> readers) {
  const std::span<char> buf = copyBuffer();
  std::size_t used = 0;
  for (Reader* r : readers) {
    const int in = r->NativeFd(), to = out.NativeFd();
    if (to >= 0 && (in >= 0 || r->CanSendTo())) {
      // What the buffer holds goes first, so the bytes stay in order.
      if (used > 0) {
        if (auto w = out.Write(buf.first(used)); !w) return w;
        used = 0;
      }
      if (in >= 0) {
        if (kernelCopy(to, in)) continue;
      } else {
        auto sent = r->SendTo(to);
        if (!sent) return std::unexpected(std::move(sent.error()));
        if (*sent) continue;
      }
    }
    for (;;) {
      if (used == buf.size()) {
        if (auto w = out.Write(buf); !w) return w;
        used = 0;
      }
      auto n = r->Read(buf.subspan(used));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      used += *n;
    }
  }
  if (used > 0) return out.Write(buf.first(used));
  return {};
}

}  // namespace

base::Result<void> safeWrite(FileSystem& fs, const std::string& workDir, bool sync,
                             const std::string& target, std::span<Reader* const> readers,
                             const RenameFailed& renameFailed) {
  auto tf = tempFile(fs, workDir);
  if (!tf) return std::unexpected(std::move(tf.error()));
  File& f = **tf;
  const std::string tmpName = f.Name();
  bool open = true;
  auto step = [&]() -> base::Result<void> {
    if (auto r = copyAll(f, readers); !r) return r;
    if (sync) {
      if (auto r = f.Sync(); !r) return r;
    }
    open = false;
    if (auto r = f.Close(); !r) return r;
    for (;;) {
      auto r = fs.Rename(tmpName, target);
      if (r || !renameFailed) return r;
      if (auto again = renameFailed(r.error()); !again) return again;
    }
  }();
  if (!step) {
    if (open) (void)f.Close();
    (void)fs.Remove(tmpName);
  }
  return step;
}

}  // namespace kelv::client::fs
