#pragma once
// Shared Key request signing of Azure Blob Storage: the string to sign built from the request as
// it goes on the wire, an HMAC-SHA256 over it with the account key, and the helpers around it
// (strict base64, percent encoding, the date header).

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::client::azure {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// What the signature covers. `path` is the URL path exactly as sent (percent-encoded); `query`
// holds the decoded names and values of the query string (SAS parameters never meet a signed
// request, so these are the operation's own).
struct SignedRequest {
  std::string_view method;
  std::string_view path;
  const std::vector<std::pair<std::string, std::string>>* query = nullptr;
  const Headers* headers = nullptr;
  std::size_t contentLength = 0;
};

// The string to sign for account `account`.
std::string StringToSign(std::string_view account, const SignedRequest& req);

// base64(HMAC-SHA256(key, text)).
std::string Sign(std::string_view key, std::string_view text);

// Strict standard base64 (padding required, nothing but the alphabet); the error never shows the
// input.
base::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// RFC 1123 in GMT, the form of x-ms-date ("Tue, 15 Dec 2026 23:29:41 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace kelv::client::azure
