#include "libs/base/error.hpp"

#include <cstring>

namespace base {

std::string Error::systemText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error Error::fromErrno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, systemText(err)), err);
}

}  // namespace base
