#pragma once
// Keeps secrets out of log lines and replies: the password of a proxy URL, SAS query strings in
// the errors of the storage clients, and any known secret text.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelv::ingest {

inline constexpr std::string_view kMasked = "*****";

// A proxy URL with its user information replaced by "*****", every other part kept:
// "http://u:p@h:3128" gives "http://*****@h:3128", "http:u:p@h:1" gives "http:*****@h:1" and
// "u:p@h:3128" gives "*****@h:3128". A text without user information comes back unchanged.
std::string RedactProxy(std::string_view url);
// The user information of a proxy URL in any of those forms ("u:p"), empty when it has none: the
// secret that error texts quoting the proxy are cleaned of.
std::string_view ProxySecret(std::string_view url);

// An error text with every URL query string ("?sv=…&sig=…") cut to "?*****" and each of the given
// secrets (when not empty) replaced by "*****".
std::string ScrubSecrets(std::string_view text,
                         std::initializer_list<std::string_view> secrets = {});

}  // namespace kelv::ingest
