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
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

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

// Where a record ends, judged the way the parser reads quotes, escapes and comments. The
// parser's characters are matched as the bytes it writes them with (one to four), and a
// character cut by the end of what was fed is finished by the next feed.
struct SplitState {
  enum S : std::uint8_t { LineStart, FieldStart, Unquoted, Quoted, EscNext, QuoteSeen, Comment };
  // What the states look for, in the order the parser tries them; CRLF after a closing quote is
  // a line end (the parser reads a line's CR LF as LF).
  enum T : std::uint8_t { TComment, TQuote, TEscape, TComma, TLF, TCRLF, kTokens };
  S s = LineStart;

  // The parser's characters: the quote (empty: no quoting), the escape, the field delimiter and
  // the comment character (empty: none).
  SplitState(std::string_view quote, std::string_view escape, std::string_view comma,
             std::string_view comment) {
    setTok(TComment, comment);
    setTok(TQuote, quote);
    if (escape != quote) setTok(TEscape, escape);
    setTok(TComma, comma);
    setTok(TLF, "\n");
    setTok(TCRLF, "\r\n");
    auto bits = [](std::initializer_list<T> ts) {
      unsigned m = 0;
      for (T t : ts) m |= 1u << t;
      return static_cast<std::uint8_t>(m);
    };
    want_[LineStart] = bits({TComment, TQuote, TComma, TLF});
    want_[FieldStart] = bits({TQuote, TComma, TLF});
    want_[Unquoted] = bits({TComma, TLF});
    want_[Quoted] = bits({TQuote, TEscape});
    want_[EscNext] = 0;
    want_[QuoteSeen] = bits({TQuote, TComma, TLF, TCRLF});
    want_[Comment] = bits({TLF});
    for (unsigned st = 0; st < std::size(want_); ++st) {
      for (unsigned t = 0; t < kTokens; ++t) {
        if ((want_[st] >> t & 1) == 0) continue;
        if (len_[t] == 0) {
          want_[st] = static_cast<std::uint8_t>(want_[st] & ~(1u << t));
          continue;
        }
        first_[tok_[t][0]] = static_cast<std::uint8_t>(first_[tok_[t][0]] | 1u << st);
      }
    }
  }

  // The quote's bytes; empty without quoting.
  std::string_view quote() const {
    return std::string_view(reinterpret_cast<const char*>(tok_[TQuote]), len_[TQuote]);
  }

  // Feeds bytes; returns the offset just past the first line feed that ends a record, when
  // `stopAtEnd`, else npos after feeding all.
  std::size_t feed(std::string_view p, bool stopAtEnd) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto b = static_cast<unsigned char>(p[i]);
      step(b);
      // A line feed is never the start of a longer character: nothing is held after it.
      if (stopAtEnd && b == '\n' && s == LineStart) return i + 1;
    }
    return std::string_view::npos;
  }

  // Feeds all of `p`; returns the offset just past the last line feed in it that ends a record,
  // or npos when none does.
  std::size_t feedToLastEnd(std::string_view p) {
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto b = static_cast<unsigned char>(p[i]);
      step(b);
      if (b == '\n' && s == LineStart) last = i + 1;
    }
    return last;
  }

 private:
  void setTok(T t, std::string_view bytes) {
    len_[t] = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 4));
    std::memcpy(tok_[t], bytes.data(), len_[t]);
  }

  void step(unsigned char b) {
    if (held_ == 0 && (first_[b] >> s & 1) == 0) {
      plain(b);
      return;
    }
    pending_[held_++] = b;
    settle();
  }

  // The held bytes are a character the state looks for (its move is made), or the start of one
  // (they stay held), or else the first of them starts none: it is read as a plain byte and the
  // others are looked at again.
  void settle() {
    bool prefix = false;
    for (unsigned t = 0; t < kTokens; ++t) {
      if ((want_[s] >> t & 1) == 0 || len_[t] < held_ || std::memcmp(tok_[t], pending_, held_) != 0)
        continue;
      if (len_[t] == held_) {
        held_ = 0;
        token(static_cast<T>(t));
        return;
      }
      prefix = true;
    }
    if (prefix) return;
    unsigned char rest[4];
    const unsigned n = held_ - 1u;
    std::memcpy(rest, pending_ + 1, n);
    held_ = 0;
    plain(pending_[0]);
    for (unsigned i = 0; i < n; ++i) step(rest[i]);
  }

  void token(T t) {
    switch (s) {
      case LineStart:
      case FieldStart:
        s = t == TComment ? Comment : t == TQuote ? Quoted : t == TComma ? FieldStart : LineStart;
        break;
      case Unquoted:
        s = t == TComma ? FieldStart : LineStart;
        break;
      case Comment:
        s = LineStart;
        break;
      case Quoted:
        s = t == TEscape ? EscNext : QuoteSeen;
        break;
      case QuoteSeen:
        s = t == TQuote ? Quoted : t == TComma ? FieldStart : LineStart;
        break;
      case EscNext:
        break;
    }
  }

  // A byte that starts no character the state looks for.
  void plain(unsigned char b) {
    switch (s) {
      case LineStart:
      case FieldStart:
        s = Unquoted;
        break;
      case EscNext:
        // The escaped character's other bytes, if any, start no character.
        s = Quoted;
        break;
      case QuoteSeen:
        // A lazy quote: literal, and the byte is read in the field.
        s = Quoted;
        step(b);
        break;
      default:
        break;
    }
  }

  std::uint8_t tok_[kTokens][4] = {};
  std::uint8_t len_[kTokens] = {};
  std::uint8_t want_[7] = {};     // per state, a bit per token it looks for
  std::uint8_t first_[256] = {};  // per byte, a bit per state looking for a token it starts
  unsigned char pending_[4] = {};
  unsigned held_ = 0;
};

// The split state of a block's start for the reader's characters (each the first character of
// its setting), matched as the parser writes them. Without quoting a record ends at the next line
// feed: the state then never leaves Unquoted, and `quoted` is false.
inline SplitState blockStart(const std::string& quote, const std::string& escape,
                             const std::string& comma, const std::string& comment, bool& quoted) {
  auto enc = [](const std::string& c) {
    return c.empty() ? std::string() : csvparser::EncodeRune(csvparser::DecodeRune(c).cp);
  };
  // The parser reads a comment character NUL as none.
  const std::string q = enc(quote), m = enc(comment);
  SplitState st(q, enc(escape), enc(comma), m == std::string(1, '\0') ? std::string() : m);
  quoted = !q.empty();
  if (!quoted) st.s = SplitState::Unquoted;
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
