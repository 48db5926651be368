/*
 * Masks secrets by plain string scans: one function cuts the user information out of a proxy URL,
 * the other replaces known secrets first and URL query strings second.
 */
#include "ingest/pkg/ingest/redact.hpp"

namespace kelv::ingest {

std::string RedactProxy(std::string_view url) {
  std::size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' counts, so a password that itself holds one, as in "u:p@q@h", is masked whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += kMasked;
  out += url.substr(start + at);
  return out;
}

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
    // The search resumes behind the mask, so a secret that is part of the mask, such as "*",
    // cannot loop forever.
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
    // The loop's ++i then lands on the ending character, which is kept: "a?x=1 b" gives "a?*****
    // b".
    i = j - 1;
  }
  return out;
}

}  // namespace kelv::ingest
