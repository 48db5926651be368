#include "libs/kelv/client/fs/csvparser/query_csv.hpp"

#include <algorithm>
#include <cstring>

#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::csvparser {

std::string ParseError::Error() const {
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
  quote_ = delims.Quote.empty() ? std::string() : EncodeRune(delims.Quote[0]);
  escape_ = EncodeRune(delims.QuoteEscape);
}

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
        lineBuf_.assign(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        break;
      }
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
  if (atEnd && !got.empty() && got.back() == '\r') got.remove_suffix(1);
  if (got.size() >= 2 && got[got.size() - 2] == '\r' && got.back() == '\n') {
    if (memory_) {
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

std::size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Searches of a delimiter, which is mostly one byte: a byte search is a good deal faster.
std::size_t findTok(std::string_view s, std::string_view tok, std::size_t from = 0) {
  return tok.size() == 1 ? s.find(tok[0], from) : s.find(tok, from);
}
bool startsTok(std::string_view s, std::string_view tok) {
  return tok.size() == 1 ? !s.empty() && s[0] == tok[0] : s.starts_with(tok);
}

}  // namespace

void Reader::Read(Result& out) {
  out.fields.clear();
  out.eof = false;
  out.parseErr.reset();
  out.err.reset();
  if (commaRune_ == Comment || !ValidDelim(commaRune_) || (Comment != 0 && !ValidDelim(Comment))) {
    out.err = base::Error(std::string(kErrInvalidDelim));
    return;
  }
  if (Comment != commentRune_) {
    commentRune_ = Comment;
    comment_ = Comment != 0 ? EncodeRune(Comment) : std::string();
  }
  const std::string& comment = comment_;
  std::string_view line;
  std::optional<base::Error> errRead;
  for (;;) {
    std::string_view l;
    if (!readLine(l, errRead)) {
      if (errRead) {
        out.err = errRead;
      } else {
        out.eof = true;
      }
      return;
    }
    if (!comment.empty() && startsTok(l, comment)) continue;
    if (!errRead && l.size() == lengthNL(l)) continue;
    line = l;
    break;
  }

  const std::size_t recLine = numLine_;
  recordBuffer_.clear();
  fieldIndexes_.clear();
  std::string_view fullLine = line;
  const bool quoting = !quote_.empty();
  const bool sepEscape = quoting && escape_ != quote_;
  auto col = [&](std::size_t bytePos) { return RuneCount(fullLine.substr(0, bytePos)); };
  auto posIn = [&](std::string_view rest) { return fullLine.size() - rest.size(); };

  for (;;) {
    if (TrimLeadingSpace) {
      while (!line.empty()) {
        const Rune r = DecodeRune(line);
        if (!IsWhiteSpace(r.cp)) break;
        line.remove_prefix(r.len);
      }
    }
    if (!quoting || !startsTok(line, quote_)) {
      const std::size_t i = findTok(line, comma_);
      std::string_view field = line;
      if (i != std::string_view::npos) {
        field = field.substr(0, i);
      } else {
        field = field.substr(0, field.size() - lengthNL(field));
      }
      if (!LazyQuotes && quoting) {
        if (const std::size_t j = findTok(field, quote_); j != std::string_view::npos) {
          out.parseErr =
              ParseError{recLine, numLine_, col(posIn(line) + j), std::string(kErrBareQuote)};
          break;
        }
      }
      recordBuffer_.append(field);
      fieldIndexes_.push_back(recordBuffer_.size());
      if (i != std::string_view::npos) {
        line.remove_prefix(i + comma_.size());
        continue;
      }
      break;
    }
    // A quoted field.
    line.remove_prefix(quote_.size());
    bool fieldDone = false;
    bool recordDone = false;
    while (!fieldDone) {
      std::size_t i = findTok(line, quote_);
      bool isEscape = false;
      if (sepEscape) {
        const std::size_t e = findTok(line, escape_);
        if (e != std::string_view::npos && (i == std::string_view::npos || e < i)) {
          i = e;
          isEscape = true;
        }
      }
      if (i != std::string_view::npos) {
        recordBuffer_.append(line.substr(0, i));
        line.remove_prefix(i + (isEscape ? escape_.size() : quote_.size()));
        if (isEscape) {
          if (line.empty()) {
            // The escape is the last byte of the input: nothing follows it.
            if (!LazyQuotes && !errRead) {
              out.parseErr =
                  ParseError{recLine, numLine_, RuneCount(fullLine), std::string(kErrQuote)};
              recordDone = true;
              break;
            }
            fieldIndexes_.push_back(recordBuffer_.size());
            recordDone = true;
            break;
          }
          const Rune r = DecodeRune(line);
          recordBuffer_.append(line.substr(0, r.len));
          line.remove_prefix(r.len);
          if (line.empty() && r.cp == '\n' && !errRead) {
            // The escaped line break goes on with the next line.
            std::string_view next;
            if (!readLine(next, errRead)) {
              if (!LazyQuotes && !errRead) {
                out.parseErr = ParseError{recLine, numLine_, 0, std::string(kErrQuote)};
              } else {
                fieldIndexes_.push_back(recordBuffer_.size());
              }
              recordDone = true;
              break;
            }
            line = next;
            fullLine = next;
          }
          continue;
        }
        if (startsTok(line, quote_)) {
          recordBuffer_.append(quote_);
          line.remove_prefix(quote_.size());
        } else if (startsTok(line, comma_)) {
          line.remove_prefix(comma_.size());
          fieldIndexes_.push_back(recordBuffer_.size());
          fieldDone = true;
        } else if (lengthNL(line) == line.size()) {
          fieldIndexes_.push_back(recordBuffer_.size());
          fieldDone = recordDone = true;
        } else if (LazyQuotes) {
          recordBuffer_.append(quote_);
        } else {
          out.parseErr = ParseError{recLine, numLine_, col(posIn(line) - quote_.size()),
                                    std::string(kErrQuote)};
          recordDone = true;
          break;
        }
      } else if (!line.empty()) {
        recordBuffer_.append(line);
        if (errRead) {
          recordDone = true;
          break;
        }
        std::string_view next;
        const bool more = readLine(next, errRead);
        line = more ? next : std::string_view();
        if (more) fullLine = line;
      } else {
        if (!LazyQuotes && !errRead) {
          out.parseErr = ParseError{recLine, numLine_, RuneCount(fullLine), std::string(kErrQuote)};
          recordDone = true;
          break;
        }
        fieldIndexes_.push_back(recordBuffer_.size());
        recordDone = true;
        break;
      }
    }
    if (recordDone) break;
  }

  std::size_t start = 0;
  for (std::size_t end : fieldIndexes_) {
    out.fields.push_back(std::string_view(recordBuffer_).substr(start, end - start));
    start = end;
  }
  if (!out.parseErr) {
    if (FieldsPerRecord > 0) {
      if (out.fields.size() != static_cast<std::size_t>(FieldsPerRecord)) {
        out.parseErr = ParseError{recLine, recLine, 0, std::string(kErrFieldCount)};
      }
    } else if (FieldsPerRecord == 0) {
      FieldsPerRecord = static_cast<int>(out.fields.size());
    }
  }
  if (!out.parseErr && errRead) out.err = errRead;
}

bool Writer::fieldNeedsQuotes(std::string_view field) const {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find(EncodeRune(Comma)) != std::string_view::npos) return true;
  if (field.find(EncodeRune(Quote)) != std::string_view::npos) return true;
  if (field.find_first_of("\r\n") != std::string_view::npos) return true;
  return IsWhiteSpace(DecodeRune(field).cp);
}

namespace {

template <class S>
base::Result<void> writeRecord(const Writer& w, std::string& out, std::span<const S> record) {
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
