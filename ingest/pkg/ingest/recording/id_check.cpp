#include "ingest/pkg/ingest/recording/id_check.hpp"

#include <fmt/format.h>

namespace kelv::ingest {

namespace {

// The id as it can be shown in an error text: control characters as \xNN.
std::string printable(std::string_view id) {
  std::string out;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

const char* problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it contains a control character";
  }
  if (id.front() == '/') return "it starts with \"/\"";
  size_t start = 0;
  for (;;) {
    size_t end = id.find('/', start);
    std::string_view level = id.substr(start, end == std::string_view::npos ? end : end - start);
    if (level.empty() || level == "." || level == "..") {
      return "it has an empty, \".\" or \"..\" level";
    }
    // A level becomes a file name on the file-system store.
    if (level.size() > 255) return "it has a level longer than 255 bytes";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

base::Result<void> CheckId(std::string_view what, std::string_view id) {
  if (const char* why = problem(id)) {
    return base::failf("{} '{}' cannot be used in an object key: {}", what, printable(id), why);
  }
  return {};
}

}  // namespace kelv::ingest
