// What the objects of the D-Bus API share beside their figures: the module's logger and the
// object path component an id gives.
#include "ingest/internal/dbusingest/dbusingest.hpp"

#include "ingest/internal/dbusingest/log.hpp"

namespace kelv::ingest::dbusingest {

kelv::logger::ModuleLogger& Log() {
  // Never destroyed: detached worker and call threads may still log while the process ends.
  static auto* logger = new kelv::logger::ModuleLogger(kelv::logger::Level::Debug);
  return *logger;
}

std::string SanitizeDbusObjectPathComponent(std::string_view id) {
  if (id.empty()) return ".";
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (id.empty()) return "/";
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  // D-Bus strings are valid UTF-8, so dropping every byte outside the set drops a multi-byte
  // character as a whole.
  std::string out;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '/') {
      out += c;
    }
  }
  return out;
}

}  // namespace kelv::ingest::dbusingest
