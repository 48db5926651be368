#pragma once
// The lexer of the SELECT dialect: the text as tokens with their line and column, ending in one
// End token. Token kinds are tried in a fixed order at each position and the first that matches
// is taken (not the longest), so a reserved word is never an identifier, while a longer word that
// begins with one (SELECTED) is. Only the parser (parser.cpp) reads tokens.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::client::fs::sql {

enum class Tok { Timeword, Keyword, Ident, QuotIdent, Float, Int, LitString, Operator, End };

struct Token {
  Tok kind;
  std::string text;   // as written
  std::string value;  // literal text (quotes removed) or the upper-cased word
  std::size_t line, col;
};

// `s` with its ASCII letters upper-cased: how the lexer keeps a word's value.
inline std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// The tokens of `s`, or the error of the first character no token begins with.
base::Result<std::vector<Token>> lex(std::string_view s);

}  // namespace kelv::client::fs::sql
