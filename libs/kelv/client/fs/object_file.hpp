#pragma once
// The object file of the file-system store: a 24-byte header (magic e9 2a c0 6f, version 01 00 00,
// 17 zero bytes), a 2048-byte metadata block (CSV rows of user metadata, the content-type row,
// "#", zero bytes) and then the object's data as Put read it. Files are put in place whole by a
// rename from the work directory, so a reader sees the old object or the complete new one.

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/fs/filesystem.hpp"

namespace kelv::client::fs {

inline constexpr std::array<char, 24> objectHeader = {
    '\xe9', '\x2a', '\xc0', '\x6f', '\x01', '\x00', '\x00', 0, 0, 0, 0, 0,
    0,      0,      0,      0,      0,      0,      0,      0, 0, 0, 0, 0};
inline constexpr std::size_t metadataBlockSize = 2048;
inline constexpr std::size_t objectDataOffset = objectHeader.size() + metadataBlockSize;  // 2072
inline constexpr std::string_view contentTypeKey = "@fs-sys-content-type";
inline constexpr std::string_view systemKeyPrefix = "@fs-sys-";

// The 2048-byte block for the user metadata (keys lower-cased) and the content type (empty: the
// default one). Fails with "meta data exeeds maximum (2048) size" when the text does not fit.
base::Result<std::string> composeMetadataBlock(const StringMap& user, std::string_view contentType);

// Opens and checks an object file; the stream stands at the data with `seek`, else at the block.
base::Result<std::unique_ptr<File>> objectReader(FileSystem& fs, const std::string& path,
                                                 bool seek);

struct ObjectMetadata {
  StringMap user;
  StringMap system;
  // The size of the whole object file, taken from the same open file as the block: a file that
  // a write replaces meanwhile gives the size and the metadata of one version.
  std::int64_t fileSize = 0;
};
// Parses the block of an object file; the file is closed before it returns.
base::Result<ObjectMetadata> readMetadata(FileSystem& fs, const std::string& path);

// A new empty file named "<dir>/tmp<nanoseconds>", made with O_EXCL and mode 0640.
base::Result<std::unique_ptr<File>> tempFile(FileSystem& fs, const std::string& dir);

// Called with the error of a failed rename into place: success renames again, an error ends the
// write with that error.
using RenameFailed = std::function<base::Result<void>(const base::Error&)>;

// The store's atomic replacement of a file: writes the readers one after another to `target`
// through a temporary file in `workDir`, synced first when `sync` is set, then renamed over the
// target (again for as long as `renameFailed` succeeds). A reader of `target` sees the old file or
// the complete new one; the new one is on the storage device only with `sync` (and the rename is
// not flushed). On failure the temporary file is closed and removed and the target is untouched.
// The readers are read to their end and never closed. (kelv-ingest's own files are written by
// kelv::ingest::safeWrite, which always flushes and makes them owner-only.)
base::Result<void> safeWrite(FileSystem& fs, const std::string& workDir, bool sync,
                             const std::string& target, std::span<Reader* const> readers,
                             const RenameFailed& renameFailed = {});

}  // namespace kelv::client::fs
