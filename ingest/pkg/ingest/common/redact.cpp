#include "ingest/pkg/ingest/common/redact.hpp"

#include "libs/kelv/client/http/http.hpp"

namespace kelv::ingest {

std::string RedactProxy(std::string_view url) { return client::http::RedactUserInfo(url); }

std::string_view ProxySecret(std::string_view url) { return client::http::UserInfo(url); }

namespace {
bool endsQuery(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == ',' || c == ';';
}
}  // namespace

std::string ScrubSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string s(text);
  for (auto secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = s.find(secret); pos != std::string::npos;
         pos = s.find(secret, pos + kMasked.size())) {
      s.replace(pos, secret.size(), kMasked);
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] != '?' || i + 1 >= s.size() || endsQuery(s[i + 1])) continue;
    // A query string: everything up to the end of the URL goes.
    std::size_t j = i + 1;
    while (j < s.size() && !endsQuery(s[j])) ++j;
    out += kMasked;
    i = j - 1;
  }
  return out;
}

}  // namespace kelv::ingest
