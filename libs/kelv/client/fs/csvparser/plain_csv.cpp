/*
 * Turns CSV text into records one byte at a time, and rows back into text. Bytes go from the
 * source into buf_, which text_ views from pos_ on; peek and get read them through rawAt, fold CR
 * LF into LF and keep the position, and next builds a record from quotedField and bareField. A
 * failing source looks like the end of the input to the low-level steps, so srcErr_ must be
 * checked before an end is believed. On the writing side WriteRow calls WriteField, which asks
 * NeedsQuotes.
 */
#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace kelv::csvparser {

Dialect MetadataDialect() { return Dialect{'#'}; }
Dialect ResultDialect() { return Dialect{0}; }

// At most two bytes of lookahead are asked for, so fill keeps at most one unread byte and the
// source is never handed an empty span, whose answer of 0 would read as the end.
Parser::Parser(Dialect d, Source src) : d_(d), src_(std::move(src)), buf_(64 * 1024) {}

// With eof_ set from the start, fill never calls the empty src_ and text_ stays on the caller's
// text.
Parser::Parser(Dialect d, std::string_view text) : d_(d), text_(text), eof_(true) {}

// Loops because a source may give fewer bytes than asked. False means fewer than `need` bytes are
// left, not that none are.
bool Parser::fill(std::size_t need) {
  while (text_.size() - pos_ < need && !eof_) {
    // Keep the unread tail at the front of the buffer and append after it.
    const std::size_t left = text_.size() - pos_;
    if (left > 0 && pos_ > 0) std::memmove(buf_.data(), text_.data() + pos_, left);
    auto n = src_(std::span<char>(buf_.data() + left, buf_.size() - left));
    if (!n) {
      // The error is only kept here: the unread tail stays readable, and quotedField or next
      // reports the failure.
      srcErr_ = std::move(n.error());
      eof_ = true;
    } else if (*n == 0) {
      eof_ = true;
    }
    text_ = std::string_view(buf_.data(), left + (n ? *n : 0));
    pos_ = 0;
  }
  return text_.size() - pos_ >= need;
}

int Parser::rawAt(std::size_t k) {
  if (!fill(k + 1)) return -1;
  // The cast keeps byte 0xFF at 255, apart from the -1 that marks the end.
  return static_cast<unsigned char>(text_[pos_ + k]);
}

int Parser::peek() {
  const int c = rawAt(0);
  // A CR that is the last buffered byte makes rawAt(1) read on, so a pair split between two reads
  // is still seen as one LF. c is held by value, as that read may move the buffer.
  if (c == '\r' && rawAt(1) == '\n') return '\n';
  return c;
}

// Consumes what peek shows, so one call may take two bytes. Line breaks inside quotes count as
// lines too.
int Parser::get() {
  int c = rawAt(0);
  if (c < 0) return c;
  if (c == '\r' && rawAt(1) == '\n') {
    ++pos_;
    c = '\n';
  }
  ++pos_;
  if (c == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  return c;
}

base::Error Parser::errorAt(std::size_t line, std::size_t col, std::string_view what) const {
  return base::Error(fmt::format("csv: line {}, column {}: {}", line, col, what));
}

// Runs only between records, so a comment character further on in a line or inside a quoted field
// stays data.
bool Parser::skipToRecord() {
  for (;;) {
    const int c = peek();
    if (c < 0) return false;
    if (c == '\n') {
      get();
    } else if (d_.comment != 0 && c == static_cast<unsigned char>(d_.comment)) {
      for (int x = get(); x >= 0 && x != '\n'; x = get()) {
      }
    } else {
      return true;
    }
  }
}

base::Result<void> Parser::quotedField(std::string& field, bool& more) {
  // Kept so that an unclosed quote is reported where it opens; by then line_ and col_ are at the
  // end of the input.
  const std::size_t ql = line_, qc = col_;
  get();
  for (;;) {
    const int c = get();
    if (c < 0) {
      // A failed source explains the missing quote, so its error goes first.
      if (srcErr_) return std::unexpected(*srcErr_);
      return std::unexpected(errorAt(ql, qc, "quoted field not closed"));
    }
    if (c == '"') {
      // A second quote is data: "a""b" gives a"b.
      if (peek() == '"') {
        get();
        field.push_back('"');
        continue;
      }
      // The closing quote: a separator, a line end or the end of the input must follow.
      const int n = peek();
      if (n == ',') {
        get();
      } else if (n == '\n') {
        get();
        more = false;
      } else if (n < 0) {
        more = false;
      } else {
        return std::unexpected(errorAt(line_, col_, "quote not followed by separator or line end"));
      }
      return {};
    }
    field.push_back(static_cast<char>(c));
  }
}

base::Result<void> Parser::bareField(std::string& field, bool& more) {
  for (;;) {
    const int c = peek();
    if (c < 0) {
      more = false;
      return {};
    }
    if (c == ',') {
      get();
      // `more` stays true after a separator, so the text "a," gives a second, empty field at the
      // end of the input.
      return {};
    }
    if (c == '\n') {
      get();
      more = false;
      return {};
    }
    if (c == '"') return std::unexpected(errorAt(line_, col_, "bare quote in unquoted field"));
    get();
    field.push_back(static_cast<char>(c));
  }
}

base::Result<std::optional<Record>> Parser::next() {
  if (!skipToRecord()) {
    if (srcErr_) return std::unexpected(*srcErr_);
    return std::optional<Record>();
  }
  // A quoted field can move line_ on, so the start is saved for the field count error.
  const std::size_t recordLine = line_;
  Record rec;
  std::string field;
  for (bool more = true; more;) {
    field.clear();
    auto read = peek() == '"' ? quotedField(field, more) : bareField(field, more);
    if (!read) return std::unexpected(read.error());
    rec.push_back(field);
  }
  // bareField ends a field at a failed source as at a real end; without this check a record cut
  // short would be returned as whole.
  if (srcErr_) return std::unexpected(*srcErr_);
  // A record has at least one field, so 0 can stand for no record yet.
  if (fields_ == 0) {
    fields_ = rec.size();
  } else if (rec.size() != fields_) {
    return std::unexpected(base::Error(
        fmt::format("csv: line {}: wrong number of fields ({}, the first record has {})",
                    recordLine, rec.size(), fields_)));
  }
  return std::optional<Record>(std::move(rec));
}

// Stops at the first error and drops the records read before it.
base::Result<std::vector<Record>> ParseAll(std::string_view text, Dialect d) {
  Parser p(d, text);
  std::vector<Record> out;
  for (;;) {
    auto r = p.next();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

namespace {

// White_Space: TAB..CR, U+0085 and the space, line and paragraph separators.
bool startsWithWhiteSpace(std::string_view f) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(f.data()),
                                  static_cast<utf8proc_ssize_t>(f.size()), &cp);
  // An empty field or bytes that are not UTF-8 have no first code point, and so no white space.
  if (n <= 0 || cp < 0) return false;
  // These are control characters by category, so the switch below would miss them.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithWhiteSpace(f);
}

void WriteField(std::string& out, std::string_view f) {
  if (!NeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    // Doubled to match quotedField: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void WriteRow(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteField(out, fields[i]);
  }
  out.push_back('\n');
}

}  // namespace kelv::csvparser
