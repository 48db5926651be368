/*
 * Turns a request into the text that Shared Key signs, and supplies the steps around it: HMAC,
 * base64 and the date. StringToSign appends the method, the standard headers, the x-ms- headers
 * and the resource with its query, in that order. Sign takes that text with the raw key bytes,
 * which DecodeBase64 gets from the account key's text form. The order, case and newlines are part
 * of what is signed, so a change to one of them changes the signature.
 */
#include "libs/kelv/client/azure/shared_key.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "libs/kelv/client/hmac.hpp"
#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::azure {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at the ends only; runs inside the value stay as they are.
std::string_view trim(std::string_view v) {
  auto sp = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && sp(v.front())) v.remove_prefix(1);
  while (!v.empty() && sp(v.back())) v.remove_suffix(1);
  return v;
}

// The first header with a matching name wins, in any case. A missing header and a null list both
// give an empty view. The view points into the list, so it must not outlive it.
std::string_view headerValue(const Headers* hs, std::string_view name) {
  if (hs == nullptr) return {};
  for (const auto& [n, v] : *hs) {
    if (iequal(n, name)) return v;
  }
  return {};
}

}  // namespace

std::string StringToSign(std::string_view account, const SignedRequest& req) {
  std::string s;
  s += req.method;
  s += '\n';
  // The standard headers in their fixed order. Date stays empty: x-ms-date is always sent.
  for (std::string_view h :
       {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type",
        "Date", "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    // The length comes from the request field, not from a header, and zero is written as an empty
    // line.
    if (h == "Content-Length") {
      if (req.contentLength != 0) s += std::to_string(req.contentLength);
    } else if (h != "Date") {
      s += headerValue(req.headers, h);
    }
    // The newline is added for absent headers too, so each header keeps its position: with none
    // set, eleven empty lines follow the method.
    s += '\n';
  }
  // Names are lowercased copies, while the values are views into the request's headers.
  std::vector<std::pair<std::string, std::string_view>> ms;
  if (req.headers != nullptr) {
    for (const auto& [n, v] : *req.headers) {
      std::string ln = lower(n);
      if (ln.starts_with("x-ms-")) ms.emplace_back(std::move(ln), trim(v));
    }
  }
  // The sort is stable, so headers that share a name keep the order in which they were sent.
  std::stable_sort(ms.begin(), ms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : ms) {
    s += n;
    s += ':';
    s += v;
    s += '\n';
  }
  // The account is put in front of the path even if the path starts with it: acct with /acct/c
  // gives /acct/acct/c.
  s += '/';
  s += account;
  s += req.path.empty() ? std::string_view("/") : req.path;
  if (req.query != nullptr) {
    // The map sorts the lowercased names and gathers repeated ones: include=snapshots and
    // include=metadata become include:metadata,snapshots. Each parameter starts with its newline,
    // so the text ends without one.
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [n, v] : *req.query) params[lower(n)].push_back(v);
    for (auto& [n, vs] : params) {
      std::sort(vs.begin(), vs.end());
      s += '\n';
      s += n;
      s += ':';
      for (std::size_t i = 0; i < vs.size(); ++i) {
        if (i > 0) s += ',';
        s += vs[i];
      }
    }
  }
  return s;
}

std::string Sign(std::string_view key, std::string_view text) {
  return EncodeBase64(HmacSha256(key, text));
}

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each group of three bytes, rounded up: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and
  // isn't counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto bad = [] { return base::fail("illegal base64 data in account key"); };
  if (text.empty() || text.size() % 4 != 0) return bad();
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked here first. This
  // also rejects a '=' outside the last two places, as in a2V5M===.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (kAlphabet.find(text[i]) == std::string_view::npos) return bad();
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts padding as zero bytes: a2V5MQ== gives n = 6, and taking off the pad of
  // 2 leaves the four bytes of key1.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names keep the text independent of the locale, which strftime would follow.
  // tm_wday counts from Sunday as 0, and tm_mon from January as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace kelv::client::azure
