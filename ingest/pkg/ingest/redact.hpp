#pragma once
// Keeps secrets out of log lines and replies: the password of a proxy URL, SAS query strings in
// the errors of the storage clients, and any known secret text.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelv::ingest {

inline constexpr std::string_view kMasked = "*****";

// A proxy URL with its user information replaced by "*****": "http://u:p@h:3128" gives
// "http://*****@h:3128", and so does a text without scheme ("u:p@h:3128" gives "*****@h:3128").
// A text without user information comes back unchanged.
std::string RedactProxy(std::string_view url);

// An error text with every URL query string ("?sv=…&sig=…") cut to "?*****" and each of the given
// secrets (when not empty) replaced by "*****".
std::string ScrubSecrets(std::string_view text,
                         std::initializer_list<std::string_view> secrets = {});

}  // namespace kelv::ingest
