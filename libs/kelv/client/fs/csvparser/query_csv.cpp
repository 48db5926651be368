/*
 * Splits text into records under a dialect chosen at run time, and writes records in one. Read
 * works line by line: readLine gives a line ending in LF, field and its helpers cut it from the
 * front, and a quoted field pulls in more lines as it needs them. Field bytes gather in
 * recordBuffer_ and their ends in fieldIndexes_, from which cutFields makes the views at the end.
 * Faults in the text go to out.parseErr, while a failing input travels in readErr_ and comes out
 * as out.err. The writer appends to a string its caller owns.
 */
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"

#include <algorithm>
#include <cstring>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::csvparser {

std::string ParseError::Error() const {
  // A wrong count concerns the whole record, so it gets no column.
  if (Err == kErrFieldCount) return fmt::format("record on line {}: {}", Line, Err);
  if (StartLine == Line)
    return fmt::format("parse error on line {}, column {}: {}", Line, Column, Err);
  return fmt::format("record on line {}; parse error on line {}, column {}: {}", StartLine, Line,
                     Column, Err);
}

bool ValidDelim(char32_t c) {
  return c != 0 && c != '"' && c != '\r' && c != '\n' && c <= 0x10FFFF &&
         !(c >= 0xD800 && c <= 0xDFFF) && c != kRuneError;
}

Reader::Reader(Source src, const Delimiters& delims) : src_(std::move(src)) { encode(delims); }
Reader::Reader(std::string_view text, const Delimiters& delims) : text_(text), memory_(true) {
  encode(delims);
}

void Reader::encode(const Delimiters& delims) {
  commaRune_ = delims.Comma;
  comma_ = EncodeRune(delims.Comma);
  // An empty quote_ switches quoting off: field then takes every field as unquoted, and a quote
  // character in it is plain data.
  quote_ = delims.Quote.empty() ? std::string() : EncodeRune(delims.Quote[0]);
  escape_ = EncodeRune(delims.QuoteEscape);
}

// Moves the unread bytes to the front and appends up to 4096 more, so offsets into buf_ taken
// before the call no longer hold. After a failure or an empty read the source is not called again.
bool Reader::fillMore() {
  if (srcEof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + 4096);
  auto n = src_(std::span<char>(buf_.data() + old, 4096));
  if (!n) {
    buf_.resize(old);
    srcErr_ = std::move(n.error());
    srcEof_ = true;
    return false;
  }
  buf_.resize(old + *n);
  if (*n == 0) {
    srcEof_ = true;
    return false;
  }
  return true;
}

// The line may point into lineBuf_, so it holds only until the next call. A last line cut off by a
// failing source is returned as true with err set as well; the call after it returns false with
// the same error.
bool Reader::readLine(std::string_view& line, std::optional<base::Error>& err) {
  std::string_view got;
  bool atEnd = false;
  if (memory_) {
    if (text_.empty()) return false;
    const std::size_t nl = text_.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text_.size() : nl + 1;
    got = text_.substr(0, n);
    text_.remove_prefix(n);
    atEnd = nl == std::string_view::npos;
  } else {
    std::size_t from = pos_;
    for (;;) {
      const std::size_t nl = buf_.find('\n', from);
      if (nl != std::string::npos) {
        // Copied out because a later fillMore shifts and resizes buf_.
        lineBuf_.assign(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        break;
      }
      // Resumes the search where the new bytes begin, counted from pos_ because fillMore moves
      // that to 0. With pos_ 10 and 50 bytes buffered, from is 40, and the new bytes start at 40
      // after the move.
      from = buf_.size() - pos_;
      if (!fillMore()) {
        if (buf_.size() == pos_) {
          if (srcErr_) err = srcErr_;
          return false;
        }
        lineBuf_.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        atEnd = true;
        if (srcErr_) err = srcErr_;
        break;
      }
      from += pos_;
    }
    got = lineBuf_;
  }
  ++numLine_;
  // A CR as the very last byte of the input counts as part of a line end and is dropped.
  if (atEnd && !got.empty() && got.back() == '\r') got.remove_suffix(1);
  if (got.size() >= 2 && got[got.size() - 2] == '\r' && got.back() == '\n') {
    if (memory_) {
      // The caller's text can't be changed, so a line ending in CR LF is rebuilt in lineBuf_;
      // other lines are viewed in place.
      lineBuf_.assign(got.substr(0, got.size() - 2));
      lineBuf_.push_back('\n');
      got = lineBuf_;
    } else {
      lineBuf_.erase(lineBuf_.size() - 2, 1);
      got = lineBuf_;
    }
  }
  line = got;
  return true;
}

namespace {

// readLine has already turned CR LF into LF, so one byte is all a line end can take.
std::size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Searches of a delimiter, which is mostly one byte: a byte search is a good deal faster.
std::size_t findTok(std::string_view s, std::string_view tok, std::size_t from = 0) {
  return tok.size() == 1 ? s.find(tok[0], from) : s.find(tok, from);
}
bool startsTok(std::string_view s, std::string_view tok) {
  return tok.size() == 1 ? !s.empty() && s[0] == tok[0] : s.starts_with(tok);
}

}  // namespace

// The record being read: where it started and the rest of its current line. Read is the loop of
// a query's scan: its steps are inlined into it and the input's error is the reader's own, so
// that the cursor stays in registers as the locals of one function would.
struct Reader::Cursor {
  std::size_t recLine = 0;    // the line the record starts on
  std::string_view line;      // what is left of the current line
  std::string_view fullLine;  // the whole current line, for the column of a fault
  bool sepEscape = false;     // the quote escape is a character of its own

  // The characters of the current line before what is left of it, `back` bytes back.
  std::size_t column(std::size_t ahead = 0, std::size_t back = 0) const {
    // What is left of the line is always a suffix of fullLine, so the difference in length is the
    // byte offset reached. For k,a"b and its LF, 6 bytes less the 4 left plus 1 ahead gives 3
    // characters before the quote.
    return RuneCount(fullLine.substr(0, fullLine.size() - line.size() + ahead - back));
  }
};

// Clears the caller's result first, so nothing of an earlier record stays in it. A fault in the
// middle of a record still returns the fields finished before it.
void Reader::Read(Result& out) {
  out.fields.clear();
  out.eof = false;
  out.parseErr.reset();
  out.err.reset();
  readErr_.reset();
  if (!takeSettings(out)) return;
  Cursor c;
  if (!firstLine(c, out)) return;
  // When escape and quote are the same character, the doubled-quote test in quotedField does the
  // work and no second search is needed.
  c.sepEscape = !quote_.empty() && escape_ != quote_;
  recordBuffer_.clear();
  fieldIndexes_.clear();
  while (field(c, out)) {
  }
  cutFields(c, out);
  // A fault in the text goes first. The input's failure is not lost, as srcErr_ keeps it for the
  // next Read.
  if (!out.parseErr && readErr_) out.err = readErr_;
}

[[gnu::always_inline]] inline bool Reader::takeSettings(Result& out) {
  if (commaRune_ == Comment || !ValidDelim(commaRune_) || (Comment != 0 && !ValidDelim(Comment))) {
    out.err = base::Error(std::string(kErrInvalidDelim));
    return false;
  }
  // Comment may change between reads, so its bytes are encoded again, but only when it has.
  if (Comment != commentRune_) {
    commentRune_ = Comment;
    comment_ = Comment != 0 ? EncodeRune(Comment) : std::string();
  }
  return true;
}

[[gnu::always_inline]] inline bool Reader::firstLine(Cursor& c, Result& out) {
  for (;;) {
    std::string_view l;
    if (!readLine(l, readErr_)) {
      if (readErr_) {
        out.err = readErr_;
      } else {
        out.eof = true;
      }
      return false;
    }
    // Tested only on a record's first line; lines that continue a quoted field come straight from
    // readLine and are never skipped.
    if (!comment_.empty() && startsTok(l, comment_)) continue;
    if (!readErr_ && l.size() == lengthNL(l)) continue;
    c.recLine = numLine_;
    c.line = l;
    c.fullLine = l;
    return true;
  }
}

[[gnu::always_inline]] inline bool Reader::field(Cursor& c, Result& out) {
  // Spaces go before the quote test, so a quoted field may follow them. Without trimming, a quote
  // after a space is a bare quote.
  if (TrimLeadingSpace) {
    while (!c.line.empty()) {
      const Rune r = DecodeRune(c.line);
      if (!IsWhiteSpace(r.cp)) break;
      c.line.remove_prefix(r.len);
    }
  }
  if (quote_.empty() || !startsTok(c.line, quote_)) return unquotedField(c, out);
  return quotedField(c, out);
}

[[gnu::always_inline]] inline bool Reader::unquotedField(Cursor& c, Result& out) {
  const std::size_t i = findTok(c.line, comma_);
  std::string_view field = c.line;
  if (i != std::string_view::npos) {
    field = field.substr(0, i);
  } else {
    // No further comma makes this the last field, and the line end is not part of it. After a
    // trailing comma only the LF is left, which gives an empty field.
    field = field.substr(0, field.size() - lengthNL(field));
  }
  if (!LazyQuotes && !quote_.empty()) {
    // Only the field itself is searched, so a quote in a later field is not reported here.
    if (const std::size_t j = findTok(field, quote_); j != std::string_view::npos) {
      out.parseErr = ParseError{c.recLine, numLine_, c.column(j), std::string(kErrBareQuote)};
      return false;
    }
  }
  recordBuffer_.append(field);
  // Stores where the field ends in recordBuffer_; its start is the end before it.
  fieldIndexes_.push_back(recordBuffer_.size());
  if (i == std::string_view::npos) return false;
  c.line.remove_prefix(i + comma_.size());
  return true;
}

[[gnu::always_inline]] inline bool Reader::quotedField(Cursor& c, Result& out) {
  c.line.remove_prefix(quote_.size());
  for (;;) {
    std::size_t i = findTok(c.line, quote_);
    bool isEscape = false;
    if (c.sepEscape) {
      const std::size_t e = findTok(c.line, escape_);
      // Whichever comes first decides. With backslash as the escape, in a\"b" the escape at 1
      // comes before the quote at 2, so that quote is data and the field ends at the last one.
      if (e != std::string_view::npos && (i == std::string_view::npos || e < i)) {
        i = e;
        isEscape = true;
      }
    }
    if (i == std::string_view::npos) {
      // An empty rest means the end of the input, since a line that was read holds at least its LF
      // or some text.
      if (c.line.empty()) return endOfInput(c.recLine, out, RuneCount(c.fullLine));
      // The field goes on over the line break.
      recordBuffer_.append(c.line);
      // The input failed on this line, so there is nothing to read on for; the unfinished field
      // gets no end and stays out of the result.
      if (readErr_) return false;
      std::string_view next;
      const bool more = readLine(next, readErr_);
      c.line = more ? next : std::string_view();
      // At the end of the input the old line is kept, as endOfInput needs it for the column.
      if (more) c.fullLine = c.line;
      continue;
    }
    recordBuffer_.append(c.line.substr(0, i));
    if (isEscape) {
      c.line.remove_prefix(i + escape_.size());
      if (!escaped(c, out)) return false;
      continue;
    }
    c.line.remove_prefix(i + quote_.size());
    // A quote after the closing one is data, even when the escape is another character.
    if (startsTok(c.line, quote_)) {
      recordBuffer_.append(quote_);
      c.line.remove_prefix(quote_.size());
    } else if (startsTok(c.line, comma_)) {
      c.line.remove_prefix(comma_.size());
      fieldIndexes_.push_back(recordBuffer_.size());
      return true;
    } else if (lengthNL(c.line) == c.line.size()) {
      fieldIndexes_.push_back(recordBuffer_.size());
      return false;
    } else if (LazyQuotes) {
      // The quote was data after all, and the field goes on: "a"b" gives a"b.
      recordBuffer_.append(quote_);
    } else {
      // Counts back over the quote just removed, so the column is the number of characters before
      // it: 2 for "a"b.
      out.parseErr =
          ParseError{c.recLine, numLine_, c.column(0, quote_.size()), std::string(kErrQuote)};
      return false;
    }
  }
}

[[gnu::always_inline]] inline bool Reader::escaped(Cursor& c, Result& out) {
  // The escape is the last byte of the input: nothing follows it.
  if (c.line.empty()) return endOfInput(c.recLine, out, RuneCount(c.fullLine));
  const Rune r = DecodeRune(c.line);
  recordBuffer_.append(c.line.substr(0, r.len));
  c.line.remove_prefix(r.len);
  // Without the next line, the empty rest would look like the end of the input to quotedField.
  if (c.line.empty() && r.cp == '\n' && !readErr_) {
    // The escaped line break goes on with the next line.
    std::string_view next;
    if (!readLine(next, readErr_)) return endOfInput(c.recLine, out, 0);
    c.line = next;
    c.fullLine = next;
  }
  return true;
}

bool Reader::endOfInput(std::size_t recLine, Result& out, std::size_t column) {
  // A failed input is reported as such rather than as a missing quote. In that case, and with
  // LazyQuotes, what was read so far becomes the last field.
  if (!LazyQuotes && !readErr_) {
    out.parseErr = ParseError{recLine, numLine_, column, std::string(kErrQuote)};
  } else {
    fieldIndexes_.push_back(recordBuffer_.size());
  }
  return false;
}

// Views are made only now because recordBuffer_ may move while it grows. For a,bc it holds abc
// with ends 1 and 3, which give a and bc.
[[gnu::always_inline]] inline void Reader::cutFields(const Cursor& c, Result& out) {
  std::size_t start = 0;
  for (std::size_t end : fieldIndexes_) {
    out.fields.push_back(std::string_view(recordBuffer_).substr(start, end - start));
    start = end;
  }
  if (out.parseErr) return;
  // A positive count is required of every record, 0 takes the width of the first record without a
  // fault, and a negative count turns the check off.
  if (FieldsPerRecord > 0) {
    if (out.fields.size() != static_cast<std::size_t>(FieldsPerRecord)) {
      // Both lines are the record's first, and the fields stay in `out` beside the error.
      out.parseErr = ParseError{c.recLine, c.recLine, 0, std::string(kErrFieldCount)};
    }
  } else if (FieldsPerRecord == 0) {
    FieldsPerRecord = static_cast<int>(out.fields.size());
  }
}

bool Writer::fieldNeedsQuotes(std::string_view field) const {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find(EncodeRune(Comma)) != std::string_view::npos) return true;
  if (field.find(EncodeRune(Quote)) != std::string_view::npos) return true;
  if (field.find_first_of("\r\n") != std::string_view::npos) return true;
  // Only the first character matters here; white space further on needs no quotes.
  return IsWhiteSpace(DecodeRune(field).cp);
}

namespace {

template <class S>
base::Result<void> writeRecord(const Writer& w, std::string& out, std::span<const S> record) {
  // Checked before anything is appended, so a bad comma leaves the output as it was.
  if (!ValidDelim(w.Comma)) return base::fail(std::string(kErrInvalidDelim));
  const std::string quote = EncodeRune(w.Quote);
  const std::string escape = EncodeRune(w.QuoteEscape);
  for (std::size_t n = 0; n < record.size(); ++n) {
    if (n > 0) AppendRune(out, w.Comma);
    std::string_view field = record[n];
    if (!w.AlwaysQuote && !w.fieldNeedsQuotes(field)) {
      out.append(field);
      continue;
    }
    out.append(quote);
    while (!field.empty()) {
      std::size_t i = field.find_first_of("\r\n");
      const std::size_t q = field.find(quote);
      // npos is the largest value, so a missing quote never wins here, and i stays npos only when
      // neither was found.
      if (q < i) i = q;
      if (i == std::string_view::npos) i = field.size();
      out.append(field.substr(0, i));
      field.remove_prefix(i);
      if (field.empty()) break;
      if (field.starts_with(quote)) {
        out.append(escape);
        out.append(quote);
        field.remove_prefix(quote.size());
      } else if (field[0] == '\r') {
        // With CRLF set the CR is dropped and the LF after it writes the pair, so a CR LF in the
        // data does not gain a second CR.
        if (!w.CRLF) out.push_back('\r');
        field.remove_prefix(1);
      } else {
        out.append(w.CRLF ? "\r\n" : "\n");
        field.remove_prefix(1);
      }
    }
    out.append(quote);
  }
  out.append(w.CRLF ? "\r\n" : "\n");
  return {};
}

}  // namespace

base::Result<void> Writer::Write(std::span<const std::string> record) {
  return writeRecord(*this, out_, record);
}
base::Result<void> Writer::Write(std::span<const std::string_view> record) {
  return writeRecord(*this, out_, record);
}

}  // namespace kelv::csvparser
