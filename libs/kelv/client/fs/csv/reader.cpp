// The row source's consumer side: the settings read at Start, the header line and the first
// block, the tasks started, the buffers they pass around, and the rows handed out in input order.
// The splitter is in splitter.cpp, the parser tasks in parser_tasks.cpp, the rows in record.cpp.
#include "libs/kelv/client/fs/csv/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/kelv/client/fs/csv/split.hpp"
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::client::fs::csv {

namespace csvp = kelv::csvparser;
using sql::Code;
using sql::S3Error;

// ---- record delimiter ------------------------------------------------------------------------

base::Result<std::size_t> RecordTransform::Read(std::span<char> buf) {
  // Nothing fits in an empty buffer, and the held byte below is stored at buf[0] without another
  // check.
  if (buf.empty()) return 0;
  std::size_t n = 0;
  // A byte held by the previous call comes first in the stream. It is placed before the new data,
  // not returned apart, so the scan below can still match it as the first half of a delimiter.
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
  // The rewrite is done in place, which works because w never passes i. With CR LF as the
  // delimiter, the four bytes "a\r\nb" become the three bytes "a\nb".
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && buf[i] == delim_[0] && buf[i + 1] == delim_[1]) {
      buf[w++] = '\n';
      ++i;
    } else {
      buf[w++] = buf[i];
    }
  }
  // The last byte may be the first half of a delimiter cut by the end of this read, so one more
  // byte is fetched. After "a\r", a following LF turns the CR into LF; a following "b" is held for
  // the next call and the CR stays. At the end of the input the CR stays too.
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

// hardware_concurrency() may return 0 when the count is unknown, so at least one parser task is
// assured.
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
  // Cuts by the decoded length, not by one byte: "é;" in UTF-8 gives the two bytes of "é".
  return s.empty() ? std::string() : std::string(s.substr(0, csvp::DecodeRune(s).len));
}

}  // namespace

// The quote setting alone may be empty, as Start refuses the other three when they are. An empty
// Quote makes parser() treat every block as unquoted.
csvp::Delimiters Reader::delimiters() const {
  return {
      .Comma = csvp::DecodeRune(comma_).cp,
      .Quote = quote_.empty() ? std::u32string() : std::u32string(1, csvp::DecodeRune(quote_).cp),
      .QuoteEscape = csvp::DecodeRune(escape_).cp};
}

csvp::Reader Reader::recordParser(std::string_view text) const {
  csvp::Reader p{text, delimiters()};
  p.Comment = csvp::DecodeRune(comment_).cp;
  p.FieldsPerRecord = -1;
  p.LazyQuotes = true;
  return p;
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
  // Only untransformed input qualifies: reads at file offsets go past RecordTransform, so another
  // record delimiter would never become LF. The position has to be taken before the nextSplit
  // calls below consume input.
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
    // Size 0 asks for no minimum, so only the first record is taken and the data blocks start
    // right after it.
    if (auto r = nextSplit(line, 0); !r) {
      err_ = r.error();
      return r;
    }
    if (!csvp::ValidUTF8(line)) {
      err_ = S3Error(Code::InvalidTextEncoding, {}, base::Error("invalid utf8 encoding"));
      return std::unexpected(*err_);
    }
    csvp::Reader p = recordParser(line);
    csvp::Reader::Result res;
    p.Read(res);
    if (res.eof) {
      err_ = sql::EofError();
      return std::unexpected(*err_);
    }
    if (!res.ok()) {
      err_ = S3Error(Code::CSVParsingError, {}, base::Error(res.errorText()));
      return std::unexpected(*err_);
    }
    // For any other value but "none" the line has been parsed and is dropped here; the names then
    // come from the first block, as "_1", "_2" and so on.
    if (lower == "use") {
      for (auto f : res.fields) names_.columns.emplace_back(f);
      names_.build();
      namesKnown_ = true;
    }
  }

  auto first = std::make_shared<Item>();
  auto r = nextSplit(first->block, kBlockSize);
  first->ends.push_back(first->block.size());
  // This error does not fail Start. It travels with the item, so Read hands out the rows parsed
  // before it and reports it afterwards.
  if (!r) first->err = r.error();
  if (!csvp::ValidUTF8(first->block)) {
    err_ = S3Error(Code::InvalidTextEncoding, {}, base::Error("invalid utf8 encoding"));
    return std::unexpected(*err_);
  }
  if (!namesKnown_ && !first->block.empty()) {
    // The columns are named after the first row; knowing them before the tasks start lets the
    // parser tasks hand rows to the filter.
    csvp::Reader p = recordParser(first->block);
    csvp::Reader::Result res;
    p.Read(res);
    if (!res.eof) {
      for (std::size_t i = 0; i < res.fields.size(); ++i)
        names_.columns.push_back(fmt::format("_{}", i + 1));
      names_.build();
      namesKnown_ = true;
    }
  }
  // The names are still unknown when the first block is empty or holds no record, for example only
  // comment lines.
  if (!namesKnown_) {
    // Without the columns the parser tasks cannot read a row by name: the rows come out
    // untested, and the consumer tests them.
    filter_ = nullptr;
    fieldFilter_.reset();
  } else if (fieldFilter_) {
    fieldFilter_->Bind([this](std::string_view name) { return names_.find(name); });
    required_ = fieldFilter_->RequiredText();
  }
  // The threads start last because they read the names, filter and file settings without a lock;
  // all of these must be final by now.
  queue_ = MakeChannel<std::shared_ptr<Item>>(parsers_);
  input2_ = MakeChannel<std::shared_ptr<Item>>(parsers_);
  splitterThread_ = std::thread([this, first] { splitter(first); });
  for (unsigned i = 0; i < parsers_; ++i) parserThreads_.emplace_back([this] { parser(); });
  return {};
}

// A new buffer reserves 262,144 + 131,072 = 393,216 bytes, room for an item that runs past its
// minimum size by up to a block.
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
  // The pool is capped, so with 8 parsers it keeps at most 18 buffers and any further one is
  // freed.
  if (bufferPool_.size() < 2 * parsers_ + 2) bufferPool_.push_back(std::move(b));
}

// A recycled Rows still holds its old rows, whose strings parser() overwrites to reuse their
// memory. The content is therefore stale until parser() resizes it to the rows it kept.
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

// queue_ carries the items in input order to Read, while input2_ gives the same items to whichever
// parser is free. Read waits on each item's own dst, so parsers may finish in any order.
bool Reader::handOut(const std::shared_ptr<Item>& item) {
  return !stop_.load() && queue_->send(item) && !stop_.load() && input2_->send(item);
}

base::Result<const Record*> Reader::Read() {
  // This is a loop because an item can yield no rows, as when the filter refuses them all. err_ is
  // looked at only once the current rows are used up, so rows before an error still come out.
  while (!current_ || recordsRead_ >= current_->size()) {
    if (err_) return std::unexpected(*err_);
    // There is no queue when Start failed or was not called.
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
    // The parser sends the rows after its last write to the item, so err and resplitAt may be read
    // only after this receive.
    auto rows = (*item)->dst->recv();
    current_ = rows ? std::move(*rows) : std::make_shared<Rows>();
    recordsRead_ = 0;
    if ((*item)->err) {
      err_ = (*item)->err;
    } else if ((*item)->resplitAt) {
      // A guessed block end was wrong: the items after this one are dropped, and the splitter
      // goes on from here sequentially.
      std::lock_guard lk(resplitMu_);
      // The rows already received end before this offset and are still handed out. If the round
      // was 0 it becomes 1: queued items of round 0 are skipped above, and parsers drop those they
      // have not begun.
      resplitAt_ = *(*item)->resplitAt;
      round_.store(++readRound_);
      resplitCv_.notify_all();
    }
  }
  const auto& row = (*current_)[recordsRead_++];
  // Writing names_ while the tasks run is possible here only because Start cleared filter_ in this
  // case, so no parser touches the names. A first row of three fields gives "_1" to "_3".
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
  // stop_ is set before the lock is taken and the waiters are notified, so a splitter waiting for
  // a resplit sees it on waking.
  stop_.store(true);
  {
    std::lock_guard lk(resplitMu_);
    resplitCv_.notify_all();
  }
  if (queue_) {
    // Cancelling the channels comes before the joins, as a task blocked on one of them would
    // otherwise keep join() waiting.
    queue_->cancel();
    input2_->cancel();
  }
  if (splitterThread_.joinable()) splitterThread_.join();
  for (auto& t : parserThreads_) t.join();
  parserThreads_.clear();
  // Marks the remaining rows as read, so buffered() gives 0 and a later Read returns err_, which
  // keeps an earlier error if there was one.
  if (current_) recordsRead_ = current_->size();
  if (!err_) err_ = sql::EofError();
  // The input is closed only after every thread has been joined, because they read from it or from
  // its descriptor.
  return input_->Close();
}

}  // namespace kelv::client::fs::csv
