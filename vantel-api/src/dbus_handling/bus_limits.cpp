/*
 * Finds the bus's limit by tracing the daemon back to its configuration: the bus is asked for its
 * own process id, the command line under /proc leads to a configuration file, and that file is
 * walked for the setting. A step that yields nothing ends the search with the default. The walk is
 * recursive and hands one optional through the nested files, so a later setting overwrites an
 * earlier one, whichever file it stands in.
 */
#include "vantel-api/src/dbus_handling/bus_limits.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantel_api::dbus_handling {
namespace {

namespace fs = std::filesystem;

// Includes nest; a configuration that includes itself stops here.
constexpr int kMaxDepth = 8;

// The whole trimmed text must be a number: " 64 " gives 64, while "x", "12k", an empty text or a
// value too large for size_t gives nullopt.
std::optional<std::size_t> to_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A relative name counts from the directory of the file that includes it, not from the process's
// working directory.
fs::path relative_to(const fs::path& file, const std::string& name) {
  fs::path p(name);
  return p.is_absolute() ? p : file.parent_path() / p;
}

void read_config(const fs::path& file, int depth, std::optional<std::size_t>& limit) {
  if (depth > kMaxDepth) return;
  pugi::xml_document doc;
  // A missing or malformed file leaves the limit found so far untouched, so a failed include does
  // not end the walk.
  if (!doc.load_file(file.c_str())) return;
  for (const pugi::xml_node& n : doc.child("busconfig").children()) {
    const std::string_view tag = n.name();
    if (tag == "limit" &&
        std::string_view(n.attribute("name").value()) == "max_replies_per_connection") {
      // An unreadable number keeps the earlier value instead of clearing it.
      if (auto v = to_number(n.child_value())) limit = v;
    } else if (tag == "include") {
      read_config(relative_to(file, n.child_value()), depth + 1, limit);
    } else if (tag == "includedir") {
      // With an error code, a directory that cannot be opened gives an empty range instead of an
      // exception.
      std::error_code ec;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(relative_to(file, n.child_value()), ec)) {
        if (e.path().extension() == ".conf") files.push_back(e.path());
      }
      // Directory order is unspecified; sorting makes it predictable which file has the last word.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) read_config(f, depth + 1, limit);
    }
  }
}

}  // namespace

std::optional<std::size_t> configured_reply_limit(const std::string& config_file) {
  std::optional<std::size_t> limit;
  read_config(config_file, 0, limit);
  return limit;
}

std::optional<std::string> daemon_config_file(const std::string& cmdline) {
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    // Without a closing NUL, find gives npos, and min cuts that back to the end of the text.
    const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    args.emplace_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  // Another program's options (dbus-broker's, or a process of another pid namespace that happens
  // to have this number) say nothing about dbus-daemon's limits.
  if (args.empty() || !fs::path(args[0]).filename().string().starts_with("dbus-daemon"))
    return std::nullopt;
  std::optional<std::string> file;
  constexpr std::string_view kOption = "--config-file";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--system") {
      file = "/usr/share/dbus-1/system.conf";
    } else if (a == "--session") {
      file = "/usr/share/dbus-1/session.conf";
    } else if (a.starts_with(std::string(kOption) + "=")) {
      file = a.substr(kOption.size() + 1);
    } else if (a == kOption && i + 1 < args.size()) {
      // Steps over the value as well, so that it is not read as an option itself.
      file = args[++i];
    }
  }
  return file;
}

std::size_t bus_reply_limit(dbus::Connection& bus) {
  auto reply = bus.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID"},
                        {}, std::string("org.freedesktop.DBus"));
  if (!reply) return default_reply_limit;
  auto pid = reply->value<std::uint32_t>();
  if (!pid || *pid == 0) return default_reply_limit;
  std::ifstream in("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
  // An unreadable file gives an empty text, for which daemon_config_file returns nullopt. The
  // extra parentheses keep this line from being parsed as a function declaration.
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = daemon_config_file(cmdline);
  if (!file) return default_reply_limit;
  return configured_reply_limit(*file).value_or(default_reply_limit);
}

}  // namespace vantel_api::dbus_handling
