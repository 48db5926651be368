#pragma once
// The user of one REST request. With authorization on, the device's web server has
// authenticated the user and names it in X-Remote-User; its group file gives the roles (groups
// named "admin", "operator", "viewer", "anonymous"). The file is read on every request, so a
// change counts from the next request on.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantel-api/src/model/cml.hpp"
#include "vantel-api/src/server/router/router.hpp"

namespace vantel_api::rest {

inline constexpr std::string_view group_file_path = "/etc/apache2/group_auth";
inline constexpr std::string_view remote_user_header = "X-Remote-User";

struct UserContext {
  std::string user;                   // empty when authorization is off
  std::vector<model::CMLRole> roles;  // without repetitions; empty when authorization is off
};

// The roles of `user` from the group file's text: lines "group:member,member", compared byte
// for byte (nothing trimmed), a "\r" before the line end removed, lines with no or several ":"
// and lines that are not UTF-8 skipped.
std::vector<model::CMLRole> roles_from_group_text(std::string_view text, std::string_view user);

// Authorization off: empty user, no roles, nothing read. On: the header (the first one when it
// is repeated) and the group file; a missing or invalid header or an unreadable group file is an
// InternalError response (the reason is logged).
std::expected<UserContext, server::router::Response> read_remote_user(
    const server::router::RequestMessage& request, bool authorize,
    std::string_view group_file = group_file_path);

// The user "anonymous" is refused (401).
std::expected<void, server::router::Response> block_anonymous_user(std::string_view user);

}  // namespace vantel_api::rest
