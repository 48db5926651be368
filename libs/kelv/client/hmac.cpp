/*
 * Wraps OpenSSL's one-shot HMAC; the digest is copied by explicit length because its raw bytes may
 * include NUL, so it is not C text.
 */
#include "libs/kelv/client/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kelv::client {

std::string HmacSha256(std::string_view key, std::string_view msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace kelv::client
