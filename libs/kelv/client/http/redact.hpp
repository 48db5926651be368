#pragma once
// What the HTTP layer keeps out of the texts it shows: the user information of URLs and proxy
// texts, in every form libcurl reads them, and the forms a secret may come back in. The session
// (http.hpp) replaces each secret of its Options by kRedacted in every error text it makes; these
// functions are for the texts its callers make themselves.

#include <string>
#include <string_view>
#include <vector>

namespace kelv::client::http {

// What a secret is shown as.
inline constexpr std::string_view kRedacted = "*****";

// The user information of a URL or proxy text, in every form it comes in: "u:p" of
// "http://u:p@h:1", of "http:u:p@h:1" and of "u:p@h:1"; empty when there is none.
std::string_view UserInfo(std::string_view url);
// The text with its user information (see UserInfo) replaced by "*****", every other part kept:
// "http://*****@h:1", "http:*****@h:1", "*****@h:1"; a text without user information unchanged.
std::string RedactUserInfo(std::string_view url);

// The forms in which a secret may come back in a server's text: as written, percent-encoded (as
// a query carries it) and percent-decoded; each once, none empty.
std::vector<std::string> SecretForms(std::string_view secret);

}  // namespace kelv::client::http
