// The query failures: the fixed codes and messages that travel in base::Error, the end of input
// told apart from every failure, and "%q" quoting of texts inside messages. Codes and messages
// are what callers and answers show, so they never change once given; a code is found through
// ErrorCode only on the error S3Error made (a wrapping error keeps its own code).
#include <fmt/format.h>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

namespace csvp = kelv::csvparser;

namespace {

constexpr int kCodeBase = -1000;
constexpr int kEofCode = -999;

struct CodeInfo {
  std::string_view name, message;
};
constexpr CodeInfo kCodes[] = {
    {"", ""},
    {"ParseSelectFailure", ""},
    {"InvalidQuery", ""},
    {"BadTableName", ""},
    {"DataSourcePathUnsupported", ""},
    {"IncorrectSqlFunctionArgumentType", "Incorrect type of arguments in function call."},
    {"LikeInvalidInputs", "Invalid argument given to the LIKE clause in the SQL expression."},
    {"InvalidDataType", "The SQL expression contains an invalid data type."},
    {"CSVParsingError", "Encountered an error parsing the CSV file. Check the file and try again."},
    {"InvalidTextEncoding", "UTF-8 encoding is required."},
};

}  // namespace

std::string_view CodeName(Code c) { return kCodes[static_cast<int>(c)].name; }
std::string_view CodeMessage(Code c) { return kCodes[static_cast<int>(c)].message; }

base::Error S3Error(Code code, std::string message, std::optional<base::Error> cause) {
  if (message.empty()) message = std::string(CodeMessage(code));
  const int n = kCodeBase - static_cast<int>(code);
  if (cause) return base::Error(std::move(message), n, std::move(*cause));
  return base::Error(std::move(message), n);
}

std::string_view ErrorCode(const base::Error& e) {
  const int n = kCodeBase - e.code();
  if (n <= 0 || n > static_cast<int>(Code::InvalidTextEncoding)) return {};
  return CodeName(static_cast<Code>(n));
}

base::Error EofError() { return base::Error("EOF", kEofCode); }

bool IsEof(const base::Error& e) {
  for (const base::Error* p = &e; p != nullptr; p = p->inner()) {
    if (p->code() == kEofCode) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const csvp::Rune r = csvp::DecodeRune(s);
    const bool invalid = r.cp == csvp::kRuneError && r.len == 1;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
      }
    } else if ((r.cp >= 0x80 && r.cp < 0xA0) || r.cp == 0x2028 || r.cp == 0x2029 ||
               r.cp == 0xFEFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  out.push_back('"');
  return out;
}

}  // namespace kelv::client::fs::sql
