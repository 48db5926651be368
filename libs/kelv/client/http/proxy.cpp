// The proxy of a session (proxy.hpp has the contract): the environment read as the session means
// it, and a fixed proxy URL checked as libcurl will read it, so that a URL it would refuse or read
// as another host fails when the session is made rather than on each request.
#include "libs/kelv/client/http/proxy.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "libs/kelv/client/http/libcurl.hpp"
#include "libs/kelv/client/http/redact.hpp"

namespace kelv::client::http {

namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Upper case first, then lower case; a variable that is set but empty counts as unset.
std::string envEither(const char* upper, const char* lower) {
  std::string v = getenvOr(upper);
  return v.empty() ? getenvOr(lower) : v;
}

}  // namespace

ProxyChoice ProxyFromEnvironment(std::string_view scheme) {
  ProxyChoice c;
  c.url = scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy")
                            : envEither("HTTP_PROXY", "http_proxy");
  c.noProxy = envEither("NO_PROXY", "no_proxy");
  return c;
}

base::Result<void> ParseProxyUrl(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return base::fail("out of memory");
  const std::string text = proxyAsUrl(url);
  std::string why;
  if (text.find('\0') != std::string::npos) {
    why = "NUL in the proxy URL";
  } else if (url.starts_with('/')) {
    why = "missing host";  // libcurl would take the first level of the path for one
  } else if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
             rc != CURLUE_OK) {
    why = curl_url_strerror(rc);
  } else {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0')
      why = "missing host";
    curl_free(host);
    char* scheme = nullptr;
    if (why.empty() && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      if (!knownScheme(scheme))
        why = fmt::format("unsupported proxy scheme \"{}\"", lowerAscii(scheme));
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  if (why.empty()) return {};
  return base::failf("parse \"{}\": {}", RedactUserInfo(url), why);
}

}  // namespace kelv::client::http
