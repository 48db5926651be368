#pragma once
// Outside text as a log line of either program may hold it: bounded in length and with nothing
// that a terminal or a line-reading log collector would take for anything but text. A line feed
// in a peer's text must not start a line of its own (in the journal form a following "<3>" would
// forge an error entry), a CR or ESC must not rewrite a terminal, and one huge value must not
// flood the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes the code point at `pos` and moves `pos` past it. For an invalid unit `ok` becomes false
// and `pos` moves past that unit, the maximal prefix of a would-be sequence that cannot be
// completed (the Unicode rule of U+FFFD substitution; at least one byte); the result is then
// U+FFFD. `pos` must be < text.size().
char32_t decodeUtf8(std::string_view text, std::size_t& pos, bool& ok) noexcept;

// The default bound of one outside value in a log line, in bytes before escaping.
inline constexpr std::size_t kLogValueLimit = 400;

// Up to `limit` bytes unchanged; longer, its first and last bytes around "..." (never inside a
// UTF-8 character) and then " (N bytes)" with the length of the whole value, so the line keeps
// the start of the value, what follows it, and how much was left out.
std::string cutForLog(std::string_view text, std::size_t limit = kLogValueLimit);

// Appends `text` with every control character escaped: "\n", "\r", "\t", other C0 bytes and DEL as
// "\xNN" (ESC as "\x1b"), and each byte of a unit that is not UTF-8 as "\xNN". Everything else,
// backslashes and valid non-ASCII characters included, is copied as it is.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeForLog(std::string_view text);
// Whether escapeForLog would change nothing.
bool isLogSafe(std::string_view text) noexcept;

// An outside value as a log line quotes it: cut to `limit`, then escaped.
std::string logValue(std::string_view text, std::size_t limit = kLogValueLimit);

}  // namespace base
