#include "libs/kelv/client/s3/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "libs/kelv/client/hmac.hpp"
#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::s3 {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed, with every inner run of blanks as one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string Md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query)
    enc.emplace_back(http::UriEncode(k, false), http::UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

Signature Sign(const Credentials& creds, const SignInput& in) {
  Signature s;
  const std::time_t t = std::chrono::system_clock::to_time_t(in.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  s.amzDate = date;
  const std::string day = s.amzDate.substr(0, 8);

  s.headers.emplace_back("Host", in.host);
  s.headers.emplace_back("x-amz-date", s.amzDate);
  s.headers.emplace_back("x-amz-content-sha256", in.payloadHash);
  if (!creds.sessionToken.empty())
    s.headers.emplace_back("x-amz-security-token", creds.sessionToken);
  for (const auto& h : in.headers) s.headers.push_back(h);

  // Repeated names are joined with "," in sending order, as the server reads them.
  std::map<std::string, std::string> canon;
  for (const auto& [name, value] : s.headers) {
    auto [it, fresh] = canon.try_emplace(lower(name), canonicalValue(value));
    if (!fresh) it->second += "," + canonicalValue(value);
  }
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : canon) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += name;
  }

  s.query = CanonicalQuery(in.query);
  s.canonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path, s.query,
                                   canonicalHeaders, signedHeaders, in.payloadHash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, in.region, in.service);
  s.stringToSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", s.amzDate, scope, Sha256Hex(s.canonicalRequest));
  std::string key = HmacSha256("AWS4" + creds.secretKey, day);
  key = HmacSha256(key, in.region);
  key = HmacSha256(key, in.service);
  key = HmacSha256(key, "aws4_request");
  const std::string raw = HmacSha256(key, s.stringToSign);
  s.signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                creds.accessKey, scope, signedHeaders, s.signature);
  s.headers.emplace_back("Authorization", s.authorization);
  return s;
}

}  // namespace kelv::client::s3
