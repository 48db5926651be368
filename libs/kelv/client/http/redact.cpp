// Finding and hiding the user information of URL and proxy texts (redact.hpp has the contract).
// The user information is what stands between the authority's start and its last "@" before the
// first "/", "?" or "#", so a path that holds "@" keeps it.
#include "libs/kelv/client/http/redact.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/kelv/client/http/http.hpp"
#include "libs/kelv/client/http/libcurl.hpp"

namespace kelv::client::http {

namespace {

// Where the user information of `url` would begin: after the scheme and any slashes.
std::size_t authorityStart(std::string_view url) {
  std::size_t start = schemeLength(url);
  if (start == 0) {
    // "http:user:pw@host": the scheme is kept visible, the rest up to "@" is user information.
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && knownScheme(url.substr(0, colon))) start = colon + 1;
  }
  if (start > 0) {
    while (start < url.size() && url[start] == '/') ++start;
  }
  return start;
}

}  // namespace

std::string_view UserInfo(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {};
  return url.substr(start, at);
}

std::string RedactUserInfo(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, start), kRedacted, url.substr(start + at));
}

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> out;
  for (std::string form : {std::string(secret), UriEncode(secret, false), UriDecode(secret)}) {
    if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end())
      out.push_back(std::move(form));
  }
  return out;
}

}  // namespace kelv::client::http
