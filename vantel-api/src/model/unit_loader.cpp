/*
 * Turns the files of one directory into entries of `state.units`. The listing loop checks each
 * entry in a fixed order, UTF-8 name, regular file, name pattern, and hands a match to load_file,
 * which opens it relative to the same directory descriptor, reads it whole, checks its encoding
 * and parses it. The key comes from the file name alone, the model from the content. Opening a
 * model file and reading the next entry go through `DirectoryIo`, while the other system calls are
 * made directly.
 */
#include "vantel-api/src/model/unit_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "vantel-api/src/model/unit_parser.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/quoted.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::model {
namespace {

constexpr std::string_view logTarget = "vantel_api::model";

// ASCII only, whatever the locale. Digits and '-' are left out, so the id ends at the first '-'
// and "cu-net1-v1-model.yaml" is refused.
bool is_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Matches "cu-" [A-Za-z_]+ "-v" [0-9] "-" kind <one character but a line feed> ext, as a whole
// name. Gives the id and the digit.
std::optional<UnitKey> match_unit_name(std::string_view name, std::string_view kind,
                                       std::string_view ext) {
  if (!name.starts_with("cu-")) return std::nullopt;
  std::size_t i = 3;
  const std::size_t idStart = i;
  while (i < name.size() && is_id_char(name[i])) ++i;
  if (i == idStart) return std::nullopt;
  const std::string_view id = name.substr(idStart, i - idStart);
  std::string_view rest = name.substr(i);
  if (!rest.starts_with("-v") || rest.size() < 3 || rest[2] < '0' || rest[2] > '9')
    return std::nullopt;
  const uint32_t major = static_cast<uint32_t>(rest[2] - '0');
  rest.remove_prefix(3);
  // Just one digit is allowed: for "-v10-model.yaml" the text left here starts with "0-", which
  // fails the '-' test.
  if (!rest.starts_with("-") || !rest.substr(1).starts_with(kind)) return std::nullopt;
  rest.remove_prefix(1 + kind.size());
  if (rest.empty()) return std::nullopt;
  // The one character before the extension: a whole code point, never a line feed.
  std::size_t pos = 0;
  bool ok = true;
  // For "cu-net-v1-model.yaml" the rest is ".yaml" here: '.' is decoded, `pos` becomes 1 and
  // "yaml" must equal `ext` exactly, so a trailing ".bak" or line feed is refused.
  const char32_t cp = util::decode_utf8(rest, pos, ok);
  if (!ok || cp == U'\n') return std::nullopt;
  if (rest.substr(pos) != ext) return std::nullopt;
  return UnitKey{std::string(id), major};
}

std::string system_text(int err) { return base::Error::systemText(err); }

// The whole file; an error text for a failed read.
base::Result<std::string> read_all(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 means the end of the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(system_text(errno), errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Unknown means that the type could not be found out and an error number was set, not merely that
// readdir gave DT_UNKNOWN.
enum class EntryKind { Regular, Other, Unknown };

EntryKind kind_of(const dirent& entry, int dirFd, int& err) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryKind::Regular;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::Other;
  }
  struct stat st {};
  // Some file systems do not fill in d_type. Not following links makes the answer match the d_type
  // path, where a symbolic link is Other.
  if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return EntryKind::Unknown;
  }
  return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

// closedir also closes the descriptor given to fdopendir, so dirFd gets no close of its own once
// the stream exists.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

void load_file(ModelState& state, std::string_view directory, int dirFd, const std::string& name,
               UnitKey key, const DirectoryIo& io) {
  const int fd = io.open_at(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    util::log_warn(logTarget, fmt::format("Failed to open file: {}", system_text(errno)));
    return;
  }
  // The descriptor is closed before the result is looked at, so the error paths below do not leak
  // it.
  auto text = read_all(fd);
  ::close(fd);
  if (!text) {
    util::log_warn(logTarget, fmt::format("Failed to open file: {}", text.error().text()));
    return;
  }
  if (!util::is_valid_utf8(*text)) {
    util::log_warn(logTarget, "Failed to open file: stream did not contain valid UTF-8");
    return;
  }
  auto model = parse_unit_file(std::move(*text), state.connection);
  if (!model) {
    util::log_warn(logTarget, fmt::format("Failed to process CU file ({}): {}", name,
                                          util::quoted_form(model.error().text())));
    return;
  }
  model->source_dir = std::string(directory);
  // A model already stored under the key is replaced, so with several directories the last one
  // loaded wins.
  state.units.insert(std::move(key), std::move(*model));
}

}  // namespace

DirectoryIo system_directory_io() {
  return DirectoryIo{
      [](int dirFd, const char* name, int flags) { return ::openat(dirFd, name, flags); },
      [](DIR* d) { return ::readdir(d); }};
}

std::optional<UnitKey> model_file_key(std::string_view name) {
  return match_unit_name(name, "model", "yaml");
}
bool is_doc_file_name(std::string_view name) {
  return match_unit_name(name, "doc", "md").has_value();
}

base::Result<void> load_unit_directory(ModelState& state, std::string_view directory) {
  return load_unit_directory(state, directory, system_directory_io());
}

base::Result<void> load_unit_directory(ModelState& state, std::string_view directory,
                                       const DirectoryIo& io) {
  // c_str() of a path holding a NUL would open the truncated path.
  if (directory.find('\0') != std::string_view::npos) {
    return base::fail(base::Error::fromErrno("Failed to read conf unit directory", EINVAL));
  }
  const std::string path(directory);
  const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0)
    return base::fail(base::Error::fromErrno("Failed to read conf unit directory", errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd));
  if (!dir) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(dirFd);
    return base::fail(base::Error::fromErrno("Failed to read conf unit directory", err));
  }

  int failuresInRow = 0;
  for (;;) {
    errno = 0;  // readdir gives NULL both at the end and on an error
    const dirent* entry = io.read_entry(dir.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      util::log_debug(logTarget, fmt::format("File error: {}", system_text(errno)));
      // Without this bound a directory that fails on each read would loop for ever. The eighth
      // failure in a row is still logged, then the listing ends.
      if (++failuresInRow >= max_consecutive_read_failures) break;
      continue;
    }
    failuresInRow = 0;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!util::is_valid_utf8(name)) {
      util::log_debug(logTarget,
                      fmt::format("Failed to convert file name: {}", util::utf8_lossy(name)));
      continue;
    }
    int err = 0;
    // Decided before the name is matched, so a directory called README gives a debug line and not
    // a name warning. A FIFO is dropped here, before an open could block on it.
    const EntryKind kind = kind_of(*entry, dirFd, err);
    if (kind == EntryKind::Unknown) {
      util::log_debug(logTarget, fmt::format("File error: {}", system_text(err)));
      continue;
    }
    if (kind != EntryKind::Regular) {
      util::log_debug(logTarget, fmt::format("Not a file, skipping: {}", name));
      continue;
    }
    auto key = model_file_key(name);
    if (!key) {
      // Documentation files are passed over without a log line.
      if (!is_doc_file_name(name)) {
        util::log_warn(logTarget,
                       fmt::format("Skipping file, doesn't have a proper CU filename: {}", name));
      }
      continue;
    }
    load_file(state, directory, dirFd, name, std::move(*key), io);
  }
  return {};
}

}  // namespace vantel_api::model
