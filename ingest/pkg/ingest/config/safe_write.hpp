#pragma once
// The one writer of the files kelv-ingest persists (destination files, the proxy file). What it
// guarantees: atomic (a reader sees either the old content or the complete new one), durable (the
// new content is on the storage device before it takes the file's name, and the rename is flushed
// too) and owner-only (mode 0600, as the files hold keys and tokens). It works on the operating
// system's files directly, the temporary file beside the target.
//
// The storage client's file-system store puts object files in place with a writer of its own,
// kelv::client::fs::safeWrite (libs/kelv/client/fs/object_file.hpp): atomic only, durable only when
// the store asks for it, over the store's FileSystem (which may be in memory), through the store's
// work directory. The two share a name and differ in every one of those guarantees, in their
// temporary names and in what a failure leaves behind, so neither is built on the other.

#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::ingest {

// Writes `bytes` to <directory>/<name> through a temporary file "<ns time>.tmp" in the same
// directory: created 0600 (exactly, whatever the umask), written whole, flushed, renamed over the
// target, then the directory is flushed so that the rename itself survives a power cut. The
// directory must exist. A failure before the rename leaves the target as it was; a failed rename
// leaves the complete temporary file behind. A failure to flush the directory after the rename
// is logged and not returned: the new content is complete and in place by then. Errors carry
// the system error ("open <path>: No such file or directory").
base::Result<void> safeWrite(const std::string& directory, std::string_view name,
                             std::string_view bytes);

namespace detail {
// Test seams: run just before the rename, and in place of the directory fsync.
struct SafeWriteHooks {
  void (*beforeRename)() = nullptr;
  int (*syncDirectory)(int fd) = nullptr;
};
SafeWriteHooks& safeWriteHooks();
}  // namespace detail

}  // namespace kelv::ingest
