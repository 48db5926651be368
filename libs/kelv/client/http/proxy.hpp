#pragma once
// The proxy of a session: where its URL comes from and when a fixed one is usable. The session
// (http.hpp) sets libcurl's proxy on every transfer from this choice, so libcurl never reads the
// environment itself.

#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::client::http {

// The proxy of a session: a fixed URL, or the environment's choice.
struct ProxyChoice {
  std::string url;  // empty: no proxy
  std::string noProxy;
};

// The environment's proxy for a request to `scheme` ("http" or "https"): HTTPS_PROXY or
// HTTP_PROXY, and NO_PROXY; each name is looked up in upper case first, then in lower case. Unlike
// libcurl's own reading, the upper-case HTTP_PROXY counts too, and a loopback host is proxied
// unless NO_PROXY lists it.
ProxyChoice ProxyFromEnvironment(std::string_view scheme);

// Checks a fixed proxy URL. A text whose scheme is not followed by "/" ("host:port",
// "user:pw@host:port") is read, as libcurl reads it, as an http proxy. The error names the URL
// with its user information redacted.
base::Result<void> ParseProxyUrl(std::string_view url);

}  // namespace kelv::client::http
