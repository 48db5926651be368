#pragma once
// The keyed hash under both cloud signatures: the Azure SharedKey signature and the S3 SigV4
// signing key chain with its signature.

#include <string>
#include <string_view>

namespace kelv::client {

// HMAC-SHA256 of `msg` under `key`, the 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view msg);

}  // namespace kelv::client
