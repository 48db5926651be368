/*
 * Establishes who sent a request and which roles that user has. read_remote_user takes the name
 * from the X-Remote-User header, reads the group file and passes its text to
 * roles_from_group_text, which keeps the groups listing the user and maps four known names to
 * roles. Failures on that path are logged with their cause, while the client gets an InternalError
 * with an empty detail. block_anonymous_user is a separate check that works on the user name
 * alone.
 */
#include "vantel-api/src/rest/user.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "libs/base/error.hpp"
#include "vantel-api/src/rest/envelope.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::rest {
namespace {

constexpr std::string_view kRest = "vantel_api::rest";
constexpr std::string_view kUtil = "vantel_api::util";

// Accepts "group:member,member" with exactly one colon; lines of another shape or with invalid
// UTF-8 are skipped without an error.
void add_groups_of_line(std::string_view line, std::string_view user,
                        std::set<std::string>& groups) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!util::is_valid_utf8(line)) return;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos)
    return;
  const std::string_view group = line.substr(0, colon);
  std::string_view members = line.substr(colon + 1);
  for (;;) {
    const auto comma = members.find(',');
    // Compares whole names without trimming: for user "bob", "admin:alice,bob" matches at the
    // second member, but "admin: bob" does not match.
    if (members.substr(0, comma) == user) {
      groups.emplace(group);
      return;
    }
    if (comma == std::string_view::npos) return;
    members.remove_prefix(comma + 1);
  }
}

// The whole file; a read error after some bytes ends the reading with what was read.
base::Result<std::string> read_file(std::string_view path) {
  // The path is copied because a string_view need not end in a null byte, which open() requires.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error(base::Error::systemText(errno), errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read() before any data arrives; that is neither the end of the file
    // nor an error, so the call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Allows tab and printable ASCII, so line breaks and other control characters cannot reach the
    // log message that quotes the name.
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

std::vector<model::CMLRole> roles_from_group_text(std::string_view text, std::string_view user) {
  // A set merges a group listed on several lines into one role and fixes the order of the roles by
  // group name: admin, anonymous, operator, viewer. Groups with other names give no role.
  std::set<std::string> groups;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    add_groups_of_line(text.substr(0, nl), user, groups);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<model::CMLRole> roles;
  for (const std::string& g : groups) {
    if (g == "admin")
      roles.push_back(model::CMLRole::Admin);
    else if (g == "operator")
      roles.push_back(model::CMLRole::Operator);
    else if (g == "viewer")
      roles.push_back(model::CMLRole::Viewer);
    else if (g == "anonymous")
      roles.push_back(model::CMLRole::Anonymous);
  }
  return roles;
}

std::expected<UserContext, server::router::Response> read_remote_user(
    const server::router::RequestMessage& request, bool authorize, std::string_view group_file) {
  // With authorization off, neither the header nor the group file is looked at, and the context
  // stays at its defaults.
  if (!authorize) return UserContext{};
  const auto header = request.find(remote_user_header);
  if (header == request.end()) {
    util::log_error(kRest, "The HTTP header 'X-Remote-User' was not provided");
    return std::unexpected(error_response(ApiErrorKind::InternalError, ""));
  }
  const std::string_view value(header->value().data(), header->value().size());
  if (!valid_header_value(value)) {
    util::log_error(kRest, "The value of the HTTP header 'X-Remote-User' is invalid");
    return std::unexpected(error_response(ApiErrorKind::InternalError, ""));
  }
  UserContext context{std::string(value), {}};
  util::log_debug(kRest, "Got HTTP request by user '" + context.user + "'");
  // Read again on each authorized request, so an edited group file applies from the next one
  // without a restart.
  auto text = read_file(group_file);
  if (!text) {
    util::log_error(
        kUtil, "Could not get groups for user '" + context.user + "' - " + text.error().text());
    return std::unexpected(error_response(ApiErrorKind::InternalError, ""));
  }
  context.roles = roles_from_group_text(*text, context.user);
  return context;
}

std::expected<void, server::router::Response> block_anonymous_user(std::string_view user) {
  // An exact, case-sensitive match; an empty success means the request may go on, otherwise the
  // caller gets the response to send.
  if (user != "anonymous") return {};
  util::log_debug(kRest, "Anonymous user blocked");
  return std::unexpected(error_response(ApiErrorKind::AnonymousAccessDenied, ""));
}

}  // namespace vantel_api::rest
