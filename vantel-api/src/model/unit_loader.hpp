#pragma once
// Loading the unit directories at start-up: every regular file named like a unit model file is
// parsed and stored in the `UnitMap` under the key its name gives; every refused entry or file is
// logged (target "vantel_api::model") and skipped. Only a directory that cannot be opened fails.

#include <dirent.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"
#include "vantel-api/src/model/unit_map.hpp"

namespace vantel_api::model {

// Failed reads of the next directory entry in a row after which the listing is given up (the
// entries read so far stay loaded and the call succeeds).
inline constexpr int max_consecutive_read_failures = 8;

// The system calls the loader makes for each directory, replaceable in tests.
struct DirectoryIo {
  // openat(dirfd, name, flags) of a model file.
  std::function<int(int, const char*, int)> open_at;
  // readdir(dir); sets errno on a failed read.
  std::function<dirent*(DIR*)> read_entry;
};
DirectoryIo system_directory_io();

// The key of a model file name: cu-<id>-v<digit>-model<any>yaml; nullopt for other names.
std::optional<UnitKey> model_file_key(std::string_view name);
// cu-<id>-v<digit>-doc<any>md.
bool is_doc_file_name(std::string_view name);

base::Result<void> load_unit_directory(ModelState& state, std::string_view directory);
base::Result<void> load_unit_directory(ModelState& state, std::string_view directory,
                                       const DirectoryIo& io);

}  // namespace vantel_api::model
