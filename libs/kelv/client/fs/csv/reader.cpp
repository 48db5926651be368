#include "libs/kelv/client/fs/csv/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/kelv/client/fs/csvparser/query_csv.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::client::fs::csv {

namespace u8 = kelv::csvparser;
using sql::Code;
using sql::S3Error;

// ---- rows ------------------------------------------------------------------------------------

void Names::build() {
  index.clear();
  positional = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    index[columns[i]] = i;
    if (positional && columns[i] != fmt::format("_{}", i + 1)) positional = false;
  }
}

std::optional<std::size_t> Names::find(std::string_view name) const {
  if (positional) {
    // "_" and a number without leading zeros, 1 to the number of columns: nothing else is one of
    // these names.
    if (name.size() < 2 || name.size() > 20 || name[0] != '_' || name[1] == '0')
      return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      const char c = name[i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > columns.size()) return std::nullopt;
    }
    return n - 1;
  }
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& Record::GetRecord() const {
  if (view_) return *view_;
  if (shared_) {
    if (!viewsCopied_) {
      viewsCopy_.assign(fieldViews_.begin(), fieldViews_.end());
      viewsCopied_ = true;
    }
    return viewsCopy_;
  }
  return own_;
}

std::unique_ptr<sql::Record> Record::Clone(sql::Record* dst) const {
  std::unique_ptr<Record> made;
  Record* r = dynamic_cast<Record*>(dst);
  if (r == nullptr) {
    made = std::make_unique<Record>();
    r = made.get();
  }
  std::vector<std::string> fields = GetRecord();
  std::vector<std::string> names = columnNames();
  r->ownNames_.clear();
  r->ownNames_.columns = std::move(names);
  r->own_ = std::move(fields);
  r->shared_ = nullptr;
  r->view_ = nullptr;
  r->fieldViews_ = {};
  return made;
}

base::Result<sql::Value> Record::Get(std::string_view name) const {
  const Names& n = shared_ ? *shared_ : ownNames_;
  const std::optional<std::size_t> at = n.find(name);
  if (!at) {
    if (!shared_ && ownNames_.index.size() != ownNames_.columns.size()) {
      // A cloned row has no index yet: look the name up by position.
      for (std::size_t i = ownNames_.columns.size(); i-- > 0;) {
        if (ownNames_.columns[i] == name) {
          return i < fieldCount() ? sql::Value::Bytes(std::string(field(i))) : sql::Value::Null();
        }
      }
    }
    return base::failf("column {} not found", name);
  }
  base::Result<sql::Value> v(std::in_place);
  if (*at < fieldCount()) v->setBytes(field(*at));
  return v;
}

void Record::Reset() {
  shared_ = nullptr;
  view_ = nullptr;
  fieldViews_ = {};
  ownNames_.clear();
  own_.clear();
}

base::Result<void> Record::Set(std::string_view name, const sql::Value& v) {
  if (shared_ || view_) {
    ownNames_.columns = columnNames();
    own_ = GetRecord();
    ownNames_.build();
    shared_ = nullptr;
    view_ = nullptr;
    fieldViews_ = {};
  }
  ownNames_.columns.emplace_back(name);
  ownNames_.index[std::string(name)] = ownNames_.columns.size() - 1;
  if (ownNames_.positional && name != fmt::format("_{}", ownNames_.columns.size()))
    ownNames_.positional = false;
  own_.push_back(v.CSVString());
  return {};
}

base::Result<void> Record::WriteCSV(std::string& out, const sql::WriteCSVOpts& opts) const {
  u8::Writer w(out);
  w.Comma = opts.FieldDelimiter;
  w.Quote = opts.Quote;
  w.QuoteEscape = opts.QuoteEscape;
  w.AlwaysQuote = opts.AlwaysQuote;
  return w.Write(std::span<const std::string>(GetRecord()));
}

// ---- record delimiter ------------------------------------------------------------------------

base::Result<std::size_t> RecordTransform::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::size_t n = 0;
  if (useHeld_) {
    buf[0] = held_;
    useHeld_ = false;
    auto r = in_->Read(buf.subspan(1));
    if (!r) return r;
    n = 1 + *r;
  } else {
    auto r = in_->Read(buf);
    if (!r) return r;
    n = *r;
  }
  if (delim_ == "\n" || delim_.empty()) return n;
  if (delim_.size() == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == delim_[0]) buf[i] = '\n';
    }
    return n;
  }
  // Two bytes: each occurrence becomes one LF.
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && buf[i] == delim_[0] && buf[i + 1] == delim_[1]) {
      buf[w++] = '\n';
      ++i;
    } else {
      buf[w++] = buf[i];
    }
  }
  if (w > 0 && buf[w - 1] == delim_[0]) {
    char next = 0;
    auto r = in_->Read(std::span<char>(&next, 1));
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 1) {
      if (next == delim_[1]) {
        buf[w - 1] = '\n';
      } else {
        held_ = next;
        useHeld_ = true;
      }
    }
  }
  return w;
}

// ---- reader ----------------------------------------------------------------------------------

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

namespace {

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

int singleByte(const std::string& s) {
  return s.size() == 1 ? static_cast<unsigned char>(s[0]) : -1;
}

// The split state of a block's start for the reader's characters. Where the quote rules cannot be
// followed byte by byte (no quoting, or characters of several bytes), a record ends at the next
// line feed: the state then never leaves Unquoted, and `quoted` is false.
SplitState blockStart(const std::string& quote, const std::string& escape, const std::string& comma,
                      const std::string& comment, bool& quoted) {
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
ssize_t readAt(int fd, char* p, std::size_t n, std::int64_t off) {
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

}  // namespace

Reader::Reader(std::unique_ptr<ReadCloser> input, const ReaderArgs& args, unsigned parsers)
    : args_(args),
      parsers_(parsers != 0 ? parsers : std::max(1u, std::thread::hardware_concurrency())) {
  if (!args_.RecordDelimiter.empty() && args_.RecordDelimiter != "\n") {
    input_ = std::make_unique<RecordTransform>(std::move(input), args_.RecordDelimiter);
  } else {
    input_ = std::move(input);
  }
  buf_ = std::make_unique<BufIn>(*input_);
}

Reader::~Reader() {
  if (!closed_) (void)Close();
}

namespace {

// The first character of a setting, as its bytes.
std::string firstChar(const std::string& s) {
  return s.empty() ? std::string() : std::string(s.substr(0, u8::DecodeRune(s).len));
}

}  // namespace

base::Result<void> Reader::nextSplit(std::string& out, std::size_t size) {
  const std::size_t start = out.size();
  if (out.capacity() < start + size) out.reserve(std::max(start + size + 1024, 2 * out.capacity()));
  if (auto r = buf_->readFull(out, size); !r) return r;
  const std::string_view block = std::string_view(out).substr(start);
  bool quoted = false;
  SplitState st = blockStart(quote_, escape_, comma_, comment_, quoted);
  if (!quoted) {
    // No quoting (or characters of several bytes): a record ends at the next line feed.
  } else if (block.find(static_cast<char>(st.q)) == std::string::npos) {
    // Without quotes only the line after the last line feed matters.
    const std::size_t nl = block.rfind('\n');
    st.feed(block.substr(nl == std::string::npos ? 0 : nl + 1), false);
  } else {
    st.feed(block, false);
  }
  if (size == 0) st.s = SplitState::LineStart;
  for (;;) {
    const std::string_view avail = buf_->peek();
    if (avail.empty()) return buf_->end();
    const std::size_t n = st.feed(avail, true);
    if (n != std::string_view::npos) {
      out.append(avail.substr(0, n));
      buf_->consume(n);
      return {};
    }
    out.append(avail);
    buf_->consume(avail.size());
  }
}

base::Result<void> Reader::Start() {
  started_ = true;
  if (!args_.unmarshaled) return base::failf("empty args passed {}", "ReaderArgs");
  if (args_.FieldDelimiter.empty() || args_.CommentCharacter.empty() ||
      args_.QuoteEscapeCharacter.empty()) {
    err_ = base::Error(
        "csv: the field delimiter, comment and quote escape characters must each hold a character");
    return std::unexpected(*err_);
  }
  comma_ = firstChar(args_.FieldDelimiter);
  quote_ = firstChar(args_.QuoteCharacter);
  escape_ = firstChar(args_.QuoteEscapeCharacter);
  comment_ = firstChar(args_.CommentCharacter);
  if (args_.RecordDelimiter.empty() || args_.RecordDelimiter == "\n") {
    // A regular file's data, from where the stream stands to the file's end, can be read at any
    // offset by the parser tasks.
    struct stat st {};
    const int fd = input_->NativeFd();
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at >= 0 && at < st.st_size) {
        fileFd_ = fd;
        fileBegin_ = at;
        fileEnd_ = st.st_size;
      }
    }
  }

  std::string lower = args_.FileHeaderInfo;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower != "none") {
    std::string line;
    if (auto r = nextSplit(line, 0); !r) {
      err_ = r.error();
      return r;
    }
    if (!u8::ValidUTF8(line)) {
      err_ = S3Error(Code::InvalidTextEncoding, {}, base::Error("invalid utf8 encoding"));
      return std::unexpected(*err_);
    }
    u8::Reader p{std::string_view(line)};
    p.Comma = u8::DecodeRune(comma_).cp;
    p.Quote = quote_.empty() ? std::u32string() : std::u32string(1, u8::DecodeRune(quote_).cp);
    p.QuoteEscape = u8::DecodeRune(escape_).cp;
    p.Comment = u8::DecodeRune(comment_).cp;
    p.FieldsPerRecord = -1;
    p.LazyQuotes = true;
    u8::Reader::Result res;
    p.Read(res);
    if (res.eof) {
      err_ = sql::EofError();
      return std::unexpected(*err_);
    }
    if (!res.ok()) {
      err_ = S3Error(Code::CSVParsingError, {}, base::Error(res.errorText()));
      return std::unexpected(*err_);
    }
    if (lower == "use") {
      for (auto f : res.fields) names_.columns.emplace_back(f);
      names_.build();
      namesKnown_ = true;
    }
  }

  auto first = std::make_shared<Item>();
  auto r = nextSplit(first->block, kBlockSize);
  first->ends.push_back(first->block.size());
  if (!r) first->err = r.error();
  if (!u8::ValidUTF8(first->block)) {
    err_ = S3Error(Code::InvalidTextEncoding, {}, base::Error("invalid utf8 encoding"));
    return std::unexpected(*err_);
  }
  if (!namesKnown_ && !first->block.empty()) {
    // The columns are named after the first row; knowing them before the tasks start lets the
    // parser tasks hand rows to the filter.
    u8::Reader p{std::string_view(first->block)};
    p.Comma = u8::DecodeRune(comma_).cp;
    p.Quote = quote_.empty() ? std::u32string() : std::u32string(1, u8::DecodeRune(quote_).cp);
    p.QuoteEscape = u8::DecodeRune(escape_).cp;
    p.Comment = u8::DecodeRune(comment_).cp;
    p.FieldsPerRecord = -1;
    p.LazyQuotes = true;
    u8::Reader::Result res;
    p.Read(res);
    if (!res.eof) {
      for (std::size_t i = 0; i < res.fields.size(); ++i)
        names_.columns.push_back(fmt::format("_{}", i + 1));
      names_.build();
      namesKnown_ = true;
    }
  }
  if (!namesKnown_) {
    // Without the columns the parser tasks cannot read a row by name: the rows come out
    // untested, and the consumer tests them.
    filter_ = nullptr;
    fieldFilter_.reset();
  } else if (fieldFilter_) {
    fieldFilter_->Bind([this](std::string_view name) { return names_.find(name); });
    required_ = fieldFilter_->RequiredText();
  }
  queue_ = MakeChannel<std::shared_ptr<Item>>(parsers_);
  input2_ = MakeChannel<std::shared_ptr<Item>>(parsers_);
  splitterThread_ = std::thread([this, first] { splitter(first); });
  for (unsigned i = 0; i < parsers_; ++i) parserThreads_.emplace_back([this] { parser(); });
  return {};
}

std::string Reader::takeBuffer() {
  std::lock_guard lk(poolMu_);
  if (bufferPool_.empty()) {
    std::string s;
    s.reserve(kItemSize + kBlockSize);
    return s;
  }
  std::string s = std::move(bufferPool_.back());
  bufferPool_.pop_back();
  return s;
}

void Reader::giveBuffer(std::string b) {
  std::lock_guard lk(poolMu_);
  if (bufferPool_.size() < 2 * parsers_ + 2) bufferPool_.push_back(std::move(b));
}

std::shared_ptr<Rows> Reader::takeRows() {
  std::lock_guard lk(poolMu_);
  if (dstPool_.empty()) {
    auto r = std::make_shared<Rows>();
    r->reserve(1000);
    return r;
  }
  auto r = std::move(dstPool_.back());
  dstPool_.pop_back();
  return r;
}

bool Reader::handOut(const std::shared_ptr<Item>& item) {
  return !stop_.load() && queue_->send(item) && !stop_.load() && input2_->send(item);
}

std::optional<std::int64_t> Reader::lineEndFrom(std::int64_t from, std::string& buf) const {
  buf.resize(4096);
  for (std::int64_t at = from; at < fileEnd_;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), fileEnd_ - at));
    const ssize_t r = readAt(fileFd_, buf.data(), n, at);
    if (r <= 0) return std::nullopt;
    if (const void* lf = std::memchr(buf.data(), '\n', static_cast<std::size_t>(r)))
      return at + (static_cast<const char*>(lf) - buf.data()) + 1;
    at += r;
  }
  return fileEnd_;
}

std::shared_ptr<Reader::Item> Reader::guessItem(std::int64_t& pos, std::uint64_t round,
                                                std::string& buf) const {
  auto item = std::make_shared<Item>();
  item->fromFile = true;
  item->round = round;
  item->start = pos;
  do {
    // As the sequential split ends a block: at the first line feed from its 131,072nd byte on.
    const std::optional<std::int64_t> end =
        pos + static_cast<std::int64_t>(kBlockSize) >= fileEnd_
            ? fileEnd_
            : lineEndFrom(pos + static_cast<std::int64_t>(kBlockSize), buf);
    if (!end) break;
    item->ends.push_back(static_cast<std::size_t>(*end - item->start));
    pos = *end;
    if (pos >= fileEnd_) item->err = sql::EofError();
  } while (pos < fileEnd_ && pos - item->start < static_cast<std::int64_t>(
                                                     fewKept_.load() ? kFileItemSize : kItemSize));
  if (item->ends.empty()) return nullptr;
  return item;
}

void Reader::splitter(std::shared_ptr<Item> item) {
  std::uint64_t round = 0;
  std::int64_t pos = fileBegin_ + static_cast<std::int64_t>(buf_->taken());
  bool guessing = fileFd_ >= 0, guessed = false, seek = false;
  std::string buf;
  // Whether the item handed out last ends the input, as made here (once out, a parser task may
  // change its error).
  bool ended = false;
  auto give = [&](const std::shared_ptr<Item>& it) {
    ended = it->err.has_value();
    return handOut(it);
  };
  bool go = give(item);
  while (go) {
    if (ended) {
      // Without guesses in flight this is the end. Else a guess before it may still turn out
      // wrong: the rest is split again then.
      if (!guessed) break;
      std::unique_lock lk(resplitMu_);
      resplitCv_.wait(lk, [&] { return stop_.load() || round_.load() != round; });
      if (stop_.load()) break;
    }
    if (round_.load() != round) {
      std::lock_guard lk(resplitMu_);
      round = round_.load();
      pos = resplitAt_;
      guessing = false;
      seek = true;
    }
    if (guessing) {
      item = guessItem(pos, round, buf);
      if (item) {
        guessed = true;
        go = give(item);
        continue;
      }
      // What cannot be read here is read (and its error reported) the sequential way.
      guessing = false;
      seek = true;
    }
    if (seek) {
      // Sequentially from `pos`, through the stream (and so with its errors).
      seek = false;
      buf_ = std::make_unique<BufIn>(*input_);
      if (::lseek(fileFd_, static_cast<off_t>(pos), SEEK_SET) < 0) {
        item = std::make_shared<Item>();
        item->round = round;
        item->err = base::fail("lseek", errno).error();
        go = give(item);
        continue;
      }
    }
    // Several blocks travel as one item: each hand-over between the tasks costs a wake-up.
    item = std::make_shared<Item>();
    item->round = round;
    item->block = takeBuffer();
    item->block.clear();
    do {
      auto r = nextSplit(item->block, kBlockSize);
      item->ends.push_back(item->block.size());
      if (!r) {
        item->err = r.error();
        break;
      }
    } while (item->block.size() < kItemSize && !stop_.load());
    go = give(item);
  }
  queue_->close();
  input2_->close();
}

void Reader::parseFileItem(Item& item, std::string& buf,
                           const std::function<bool(std::string_view)>& parse) {
  bool quoted = false;
  const SplitState start = blockStart(quote_, escape_, comma_, comment_, quoted);
  std::int64_t from = item.start;
  for (std::size_t j = 0; j < item.ends.size(); ++j) {
    const std::int64_t to = item.start + static_cast<std::int64_t>(item.ends[j]);
    const std::size_t len = static_cast<std::size_t>(to - from);
    ssize_t got = 0;
    buf.resize_and_overwrite(len, [&](char* p, std::size_t) {
      got = readAt(fileFd_, p, len, from);
      return got < 0 ? 0 : static_cast<std::size_t>(got);
    });
    // The guess holds when the block has no quote character, and for the file's last block.
    bool right = got == static_cast<ssize_t>(len);
    if (right && quoted && to < fileEnd_ && buf.find(static_cast<char>(start.q)) != buf.npos) {
      SplitState st = start;
      st.feed(std::string_view(buf).substr(0, kBlockSize), false);
      right = st.feed(std::string_view(buf).substr(kBlockSize), true) == len - kBlockSize;
    }
    if (!right) {
      // Split again from this block on.
      item.ends.resize(j);
      item.err.reset();
      item.resplitAt = from;
      return;
    }
    if (!parse(buf)) return;
    from = to;
  }
}

void Reader::parser() {
  const char32_t comma = u8::DecodeRune(comma_).cp;
  const std::u32string quote =
      quote_.empty() ? std::u32string() : std::u32string(1, u8::DecodeRune(quote_).cp);
  const char32_t escape = u8::DecodeRune(escape_).cp;
  const char32_t comment = u8::DecodeRune(comment_).cp;
  // Blocks without a quote character are split with byte searches, where the delimiters are
  // single bytes the parser would accept.
  const bool byteDelims = comma < 0x80 && comment < 0x80 && comma != comment &&
                          u8::ValidDelim(comma) && (comment == 0 || u8::ValidDelim(comment));
  const int quoteByte = quote.empty() ? -1 : quote[0] < 0x80 ? static_cast<int>(quote[0]) : -2;
  Record rec;
  std::vector<std::string_view> fields;
  // This task's, for the blocks it reads from the file: made once, large enough for most blocks
  // (growing it would map and unmap memory, which every other task pays for).
  std::string fileBuf;
  if (fileFd_ >= 0) fileBuf.reserve(2 * kBlockSize);
  for (;;) {
    auto got = input2_->recv();
    if (!got) return;
    std::shared_ptr<Item> item = std::move(*got);
    auto rows = takeRows();
    if (item->round != round_.load()) {
      // A guess the consumer already knows to be wrong: it drops the item.
      rows->clear();
      (void)item->dst->send(std::move(rows));
      continue;
    }
    std::size_t n = 0;
    // Tests one parsed row and keeps it when it passes; false ends the block with its error.
    auto take = [&](std::span<const std::string_view> f) {
      if (filter_) {
        sql::Verdict v = fieldFilter_ ? fieldFilter_->Test(f) : sql::Verdict::Undecided;
        if (v == sql::Verdict::False) return true;
        if (v == sql::Verdict::Undecided) {
          // Tested where the parser left it; only a row that is kept is copied.
          rec.bind(&names_, f);
          auto keep = filter_(rec);
          if (!keep) {
            item->err = std::move(keep.error());
            return false;
          }
          if (!*keep) return true;
        }
      }
      if (n == rows->size()) rows->emplace_back();
      auto& row = (*rows)[n];
      row.resize(f.size());
      for (std::size_t i = 0; i < f.size(); ++i) row[i].assign(f[i]);
      ++n;
      return true;
    };
    // Parses one block (each on its own, as line numbers in errors count from a block's start);
    // false once the block ended with an error.
    auto parseBlock = [&](std::string_view block) {
      if (block.empty()) return true;
      if (byteDelims && quoteByte != -2 &&
          (quoteByte < 0 || block.find(static_cast<char>(quoteByte)) == block.npos)) {
        const int commentByte = comment == 0 ? -1 : static_cast<int>(comment);
        auto records = [&](std::string_view lines) {
          return ForEachUnquotedRecord(lines, static_cast<char>(comma), commentByte, fields, take);
        };
        // Only lines holding the text can pass: the others are not split at all.
        if (!required_.empty()) return ForEachLineWith(block, required_, records);
        return records(block);
      }
      u8::Reader p{block};
      p.Comma = comma;
      p.Quote = quote;
      p.QuoteEscape = escape;
      p.Comment = comment;
      p.FieldsPerRecord = -1;
      p.LazyQuotes = true;
      p.ReuseRecord = true;
      u8::Reader::Result res;
      for (;;) {
        p.Read(res);
        if (res.eof) return true;
        if (!res.ok()) {
          item->err = S3Error(Code::CSVParsingError, {}, base::Error(res.errorText()));
          return false;
        }
        if (!take(std::span<const std::string_view>(res.fields))) return false;
      }
    };
    if (item->fromFile) {
      parseFileItem(*item, fileBuf, parseBlock);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        kept += sizeof(std::vector<std::string>);
        for (const std::string& f : (*rows)[i]) kept += sizeof(std::string) + f.size();
      }
      fewKept_.store(kept * 16 < (item->ends.empty() ? 0 : item->ends.back()));
    } else {
      std::size_t from = 0;
      for (const std::size_t end : item->ends) {
        const std::string_view block = std::string_view(item->block).substr(from, end - from);
        from = end;
        if (!parseBlock(block)) break;
      }
      giveBuffer(std::move(item->block));
      item->block = std::string();
    }
    rows->resize(n);
    (void)item->dst->send(std::move(rows));
  }
}

base::Result<const Record*> Reader::Read() {
  while (!current_ || recordsRead_ >= current_->size()) {
    if (err_) return std::unexpected(*err_);
    if (!queue_) {
      err_ = sql::EofError();
      return std::unexpected(*err_);
    }
    auto item = queue_->recv();
    if (!item) {
      err_ = sql::EofError();
      return std::unexpected(*err_);
    }
    if ((*item)->round != readRound_) continue;  // after a wrong guess
    if (current_) {
      std::lock_guard lk(poolMu_);
      dstPool_.push_back(std::move(current_));
    }
    auto rows = (*item)->dst->recv();
    current_ = rows ? std::move(*rows) : std::make_shared<Rows>();
    recordsRead_ = 0;
    if ((*item)->err) {
      err_ = (*item)->err;
    } else if ((*item)->resplitAt) {
      // A guessed block end was wrong: the items after this one are dropped, and the splitter
      // goes on from here sequentially.
      std::lock_guard lk(resplitMu_);
      resplitAt_ = *(*item)->resplitAt;
      round_.store(++readRound_);
      resplitCv_.notify_all();
    }
  }
  const auto& row = (*current_)[recordsRead_++];
  if (!namesKnown_) {
    for (std::size_t i = 0; i < row.size(); ++i)
      names_.columns.push_back(fmt::format("_{}", i + 1));
    names_.build();
    namesKnown_ = true;
  }
  out_.bind(&names_, &row);
  return &out_;
}

base::Result<void> Reader::Close() {
  if (closed_) return {};
  closed_ = true;
  stop_.store(true);
  {
    std::lock_guard lk(resplitMu_);
    resplitCv_.notify_all();
  }
  if (queue_) {
    queue_->cancel();
    input2_->cancel();
  }
  if (splitterThread_.joinable()) splitterThread_.join();
  for (auto& t : parserThreads_) t.join();
  parserThreads_.clear();
  if (current_) recordsRead_ = current_->size();
  if (!err_) err_ = sql::EofError();
  return input_->Close();
}

}  // namespace kelv::client::fs::csv
