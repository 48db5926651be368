#pragma once
// How the row source cuts its input into blocks (reader.hpp has the whole design): the buffered
// input the sequential split reads through, the state that tells where a record ends by the
// parser's own quote, escape and comment rules, and the positional reads of a regular file. The
// splitter (splitter.cpp) and the parser tasks (parser_tasks.cpp), which check a guessed block
// end, use the same rules from here.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelv/client/fs/csv/reader.hpp"

namespace kelv::client::fs::csv {

// The input: a block's bytes are read straight into the block, and only the search for the end of
// the record open at the block's end goes through a small buffer, whose rest starts the next
// block. So each byte is copied once on its way from the input.
class Reader::BufIn {
 public:
  explicit BufIn(ReadCloser& in) : in_(in), buf_(8192) {}

  // Appends up to n bytes; stops early only at the end or a failure, which is returned.
  base::Result<void> readFull(std::string& out, std::size_t n) {
    const std::size_t k = std::min(n, len_ - pos_);
    out.append(buf_.data() + pos_, k);
    pos_ += k;
    taken_ += k;
    n -= k;
    while (n > 0) {
      if (done_) return end();
      const std::size_t at = out.size();
      out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
        auto r = in_.Read(std::span<char>(p + at, n));
        if (!r) {
          err_ = std::move(r.error());
          done_ = true;
          return at;
        }
        if (*r == 0) done_ = true;
        return at + *r;
      });
      n -= out.size() - at;
      taken_ += out.size() - at;
    }
    return {};
  }
  // Bytes available without reading (filling when empty); empty at the end or a failure.
  std::string_view peek() {
    if (pos_ == len_) fill();
    return std::string_view(buf_.data() + pos_, len_ - pos_);
  }
  void consume(std::size_t n) {
    pos_ += n;
    taken_ += n;
  }
  // The bytes handed out so far.
  std::size_t taken() const { return taken_; }
  base::Result<void> end() const {
    if (err_) return std::unexpected(*err_);
    return std::unexpected(sql::EofError());
  }

 private:
  bool fill() {
    if (done_) return false;
    pos_ = len_ = 0;
    for (;;) {
      auto r = in_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!r) {
        err_ = std::move(r.error());
        done_ = true;
        return false;
      }
      if (*r == 0) {
        done_ = true;
        return false;
      }
      len_ = *r;
      return true;
    }
  }
  ReadCloser& in_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0, taken_ = 0;
  bool done_ = false;
  std::optional<base::Error> err_;
};

// Where a record ends, judged the way the parser reads quotes, escapes and comments.
struct SplitState {
  enum S : std::uint8_t {
    LineStart,
    FieldStart,
    Unquoted,
    Quoted,
    EscNext,
    QuoteSeen,
    QuoteSeenCR,
    Comment
  };
  S s = LineStart;
  int q = -1, e = -1, c = ',', m = -1;  // single bytes; -1 for none

  // Feeds bytes; returns the offset just past the first line feed that ends a record, when
  // `stopAtEnd`, else npos after feeding all.
  std::size_t feed(std::string_view p, bool stopAtEnd) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      const int b = static_cast<unsigned char>(p[i]);
      for (bool again = true; again;) {
        again = false;
        switch (s) {
          case LineStart:
          case FieldStart:
            if (s == LineStart && b == m)
              s = Comment;
            else if (b == q)
              s = Quoted;
            else if (b == c)
              s = FieldStart;
            else if (b == '\n')
              s = LineStart;
            else
              s = Unquoted;
            break;
          case Unquoted:
            if (b == c)
              s = FieldStart;
            else if (b == '\n')
              s = LineStart;
            break;
          case Comment:
            if (b == '\n') s = LineStart;
            break;
          case Quoted:
            if (b == e && e != q)
              s = EscNext;
            else if (b == q)
              s = QuoteSeen;
            break;
          case EscNext:
            s = Quoted;
            break;
          case QuoteSeen:
            if (b == q)
              s = Quoted;
            else if (b == c)
              s = FieldStart;
            else if (b == '\n')
              s = LineStart;
            else if (b == '\r')
              s = QuoteSeenCR;
            else {
              s = Quoted;  // a lazy quote: literal, the byte is read in the field
              again = true;
            }
            break;
          case QuoteSeenCR:
            if (b == '\n') {
              s = LineStart;
            } else {
              s = Quoted;
              again = true;
            }
            break;
        }
      }
      if (stopAtEnd && b == '\n' && s == LineStart) return i + 1;
    }
    return std::string_view::npos;
  }
};

inline int singleByte(const std::string& s) {
  return s.size() == 1 ? static_cast<unsigned char>(s[0]) : -1;
}

// The split state of a block's start for the reader's characters. Where the quote rules cannot be
// followed byte by byte (no quoting, or characters of several bytes), a record ends at the next
// line feed: the state then never leaves Unquoted, and `quoted` is false.
inline SplitState blockStart(const std::string& quote, const std::string& escape,
                             const std::string& comma, const std::string& comment, bool& quoted) {
  SplitState st;
  st.q = quote.empty() ? -1 : singleByte(quote);
  st.e = singleByte(escape);
  st.c = singleByte(comma);
  st.m = comment.empty() ? -1 : singleByte(comment);
  const bool exact =
      (quote.empty() || st.q >= 0) && st.e >= 0 && st.c >= 0 && (comment.empty() || st.m >= 0);
  quoted = exact && st.q >= 0;
  if (!quoted) {
    st.q = st.e = st.m = -1;
    st.s = SplitState::Unquoted;
  }
  return st;
}

// Reads n bytes at `off`; the count read, short only at the file's end, or -1 (errno set).
inline ssize_t readAt(int fd, char* p, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd, p + got, n - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}
}  // namespace kelv::client::fs::csv
