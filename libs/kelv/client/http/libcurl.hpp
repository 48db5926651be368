#pragma once
// How the HTTP layer meets libcurl, for its own files only (http.cpp, proxy.cpp, redact.cpp): the
// one global initialisation, made before the first handle or URL of the process, and the way
// libcurl reads a URL or proxy text (which leading "scheme:" it takes, and that a text without one
// is an http proxy), so that checking, redacting and using a text all read it alike.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kelv::client::http {

inline void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

// The length of a leading "scheme:" that libcurl takes as a scheme: one followed by "/". Any other
// text (a host and port, "user:pw@host:port", "http:user:pw@host") it reads without one, as an
// http proxy.
inline std::size_t schemeLength(std::string_view url) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return i + 1 < url.size() && url[i] == ':' && url[i + 1] == '/' ? i + 1 : 0;
}

// A scheme of URL texts that also comes without "//" in the texts people type.
inline bool knownScheme(std::string_view scheme) {
  const std::string s = lowerAscii(scheme);
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
         s == "socks5h";
}

// "http://" in front of a proxy text without scheme, as libcurl reads such a text.
inline std::string proxyAsUrl(std::string_view url) {
  return schemeLength(url) == 0 ? "http://" + std::string(url) : std::string(url);
}

}  // namespace kelv::client::http
