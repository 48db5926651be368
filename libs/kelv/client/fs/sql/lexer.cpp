// The lexer of the SELECT dialect (lexer.hpp).
#include "libs/kelv/client/fs/sql/lexer.hpp"

#include <algorithm>
#include <array>

#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

namespace {

// Looked up before the keywords, in upper case, as the word is upper-cased before the search.
constexpr std::array<std::string_view, 8> kTimewords = {
    "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TIMEZONE_HOUR", "TIMEZONE_MINUTE"};
// A word listed here stops being usable as a bare name: a column called count has to be written
// "count" in double quotes. Adding an entry therefore changes which queries parse.
constexpr std::array<std::string_view, 62> kKeywords = {
    "SELECT",    "FROM",      "TOP",          "DISTINCT", "ALL",         "WHERE",
    "GROUP",     "BY",        "HAVING",       "UNION",    "MINUS",       "EXCEPT",
    "INTERSECT", "ORDER",     "LIMIT",        "OFFSET",   "TRUE",        "FALSE",
    "NULL",      "IS",        "NOT",          "ANY",      "SOME",        "BETWEEN",
    "AND",       "OR",        "LIKE",         "ESCAPE",   "AS",          "IN",
    "BOOL",      "INT",       "INTEGER",      "STRING",   "FLOAT",       "DECIMAL",
    "NUMERIC",   "TIMESTAMP", "AVG",          "COUNT",    "MAX",         "MIN",
    "SUM",       "COALESCE",  "NULLIF",       "CAST",     "DATE_ADD",    "DATE_DIFF",
    "EXTRACT",   "TO_STRING", "TO_TIMESTAMP", "UTCNOW",   "CHAR_LENGTH", "CHARACTER_LENGTH",
    "LOWER",     "SUBSTRING", "TRIM",         "UPPER",    "LEADING",     "TRAILING",
    "BOTH",      "FOR"};

// ASCII only, so a letter such as é can stand inside quotes but begins no bare word.
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

base::Result<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0, line = 1, col = 1;
  // Moves i together with the position, so i must not be changed elsewhere. Columns count bytes,
  // not characters.
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (s[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
  };
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      advance(1);
      continue;
    }
    // Tok::End here means that nothing has matched yet; each later attempt runs only while it
    // still holds. The position is that of the token's first character.
    Token t{Tok::End, "", "", line, col};
    std::size_t n = 0;
    // Timeword and Keyword: a whole word, with a word boundary before it too.
    std::size_t w = i;
    while (w < s.size() && isWord(s[w])) ++w;
    // In "1AND" the 1 is taken as an Int, and the AND after it touches a word character, so it
    // becomes an Ident and not a keyword.
    const bool boundaryBefore = i == 0 || !isWord(s[i - 1]);
    if (w > i && boundaryBefore) {
      const std::string u = upper(s.substr(i, w - i));
      if (std::find(kTimewords.begin(), kTimewords.end(), u) != kTimewords.end()) {
        t.kind = Tok::Timeword;
      } else if (std::find(kKeywords.begin(), kKeywords.end(), u) != kKeywords.end()) {
        t.kind = Tok::Keyword;
      }
      if (t.kind != Tok::End) {
        n = w - i;
        t.value = u;
      }
    }
    if (t.kind == Tok::End && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
      t.kind = Tok::Ident;
      n = w - i;
    }
    // A doubled quote stands for one: 'it''s' has the value it's and a length of 7. Backslash has
    // no special meaning. Without a closing quote the kind stays End, and the text is reported as
    // invalid below.
    auto quoted = [&](char q, Tok kind) {
      std::size_t k = i + 1;
      std::string v;
      while (k < s.size()) {
        if (s[k] == q) {
          if (k + 1 < s.size() && s[k + 1] == q) {
            v.push_back(q);
            k += 2;
            continue;
          }
          t.kind = kind;
          t.value = std::move(v);
          n = k + 1 - i;
          return;
        }
        v.push_back(s[k++]);
      }
    };
    if (t.kind == Tok::End && c == '"') quoted('"', Tok::QuotIdent);
    if (t.kind == Tok::End && (isDigit(c) || c == '.')) {
      std::size_t k = i;
      while (k < s.size() && isDigit(s[k])) ++k;
      // A Float needs a digit after its point, and only a Float may take an exponent. So .5 is a
      // Float, 5. is an Int and then an operator, and 1e5 is the Int 1 followed by the Ident e5.
      if (k < s.size() && s[k] == '.' && k + 1 < s.size() && isDigit(s[k + 1])) {
        ++k;
        while (k < s.size() && isDigit(s[k])) ++k;
        if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
          std::size_t e = k + 1;
          if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
          // The exponent counts only if it has digits; otherwise k stays put and 1.5e yields 1.5
          // and then e.
          if (e < s.size() && isDigit(s[e])) {
            while (e < s.size() && isDigit(s[e])) ++e;
            k = e;
          }
        }
        t.kind = Tok::Float;
        n = k - i;
      } else if (k > i) {
        t.kind = Tok::Int;
        n = k - i;
      }
    }
    if (t.kind == Tok::End && c == '\'') quoted('\'', Tok::LitString);
    if (t.kind == Tok::End) {
      // Tried before the single characters, or <= would come out as < and then =.
      static constexpr std::string_view two[] = {"<>", "!=", "<=", ">=", ".*"};
      for (std::string_view op : two) {
        if (s.substr(i, 2) == op) {
          n = 2;
          break;
        }
      }
      if (n == 0 && s.substr(i, 3) == "[*]") n = 3;
      if (n == 0 && std::string_view("-+*/%,.()=<>[]").find(c) != std::string_view::npos) n = 1;
      if (n > 0) t.kind = Tok::Operator;
    }
    if (t.kind == Tok::End) {
      return base::failf("{}:{}: invalid input text {}", line, col,
                         Quote(s.substr(i, std::min<std::size_t>(16, s.size() - i))));
    }
    t.text = std::string(s.substr(i, n));
    out.push_back(std::move(t));
    advance(n);
  }
  // The parser relies on this last token to stop and to report where the input ended.
  out.push_back(Token{Tok::End, "", "", line, col});
  return out;
}

}  // namespace kelv::client::fs::sql
