#pragma once
// The one writer of the files kelv-ingest persists (destination files, the proxy file): a reader
// sees either the old content or the complete new one, and the new content is on the storage
// device before it takes the file's name.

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
