#pragma once
// Recording and track ids become levels of object keys. A "/" inside an id is allowed and adds
// levels, but an id that would make an empty, "." or ".." level, start at the root, or carry a
// control character could step out of the recording's prefix or collide with other keys on a
// file-system store, so it is refused before anything is made from it.

#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::ingest {

// `what` names the id in the error ("track id", "recording id").
base::Result<void> CheckId(std::string_view what, std::string_view id);

}  // namespace kelv::ingest
