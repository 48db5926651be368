#pragma once
// AWS Signature Version 4 for S3 requests, as header authentication.
//
// The path is signed exactly as sent (no normalisation, no second encoding); the query is built
// here from decoded pairs and must be sent exactly as returned; the signed headers are host,
// x-amz-date, x-amz-content-sha256, x-amz-security-token (with a session token) and whatever the
// caller adds (content type, content-md5, x-amz-*). libcurl's own Expect, User-Agent and Accept
// headers are never part of it.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelv::client::s3 {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of nothing, the payload hash of every request without a body.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
};

struct SignInput {
  std::string method;
  std::string host;                                          // the Host header as sent
  std::string path;                                          // encoded, as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded; a valueless one has ""
  std::vector<std::pair<std::string, std::string>> headers;  // further headers sent and signed
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
  std::chrono::system_clock::time_point time;
  std::string region = "us-east-1";
  std::string service = "s3";
};

struct Signature {
  std::string query;    // canonical query: send exactly this after "?"
  std::string amzDate;  // x-amz-date, yyyymmddThhmmssZ
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // hex
  std::string authorization;  // the Authorization header value
  // Every header to send, the caller's included, Authorization last.
  std::vector<std::pair<std::string, std::string>> headers;
};

Signature Sign(const Credentials& creds, const SignInput& in);

// The canonical query of decoded pairs: names and values encoded, sorted by name then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

std::string Sha256Hex(std::string_view data);
std::string Md5Base64(std::string_view data);

}  // namespace kelv::client::s3
