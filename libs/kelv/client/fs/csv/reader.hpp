#pragma once
// The row source of the query engine over one object's CSV data. The input is cut into blocks of
// at least 131,072 bytes that end at a record's end, the blocks are parsed in parallel (one task
// per processor), and rows are handed out strictly in input order.
//
// A block ends at the first line feed after its 131,072 bytes that is not inside a quoted field,
// judged with the same rules the parser applies (a quote opens only at a field's start, doubled
// quotes, the escape character, comment lines), so a record is never cut in two.
//
// When the input is a regular file (its NativeFd), the blocks after the first are not read by one
// task: the splitter only looks for the line feed after each block's 131,072 bytes and hands out
// offsets, and each parser task reads its blocks itself, at their offsets. That guess is the
// block's end whenever the block holds no quote character; a parser that finds quotes checks the
// end with the quote rules, and where the guess was wrong the blocks from there on are split
// again the sequential way. So the blocks, and every row and error, are the same in both ways.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/channel.hpp"
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"
#include "libs/kelv/client/fs/sql/field_filter.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"
#include "libs/kelv/client/reader.hpp"

namespace pugi {
class xml_node;
}

namespace kelv::client::fs::csv {

struct ReaderArgs {
  std::string FileHeaderInfo = "none";  // "none", "use", anything else: the first line is dropped
  std::string RecordDelimiter = "\n";
  std::string FieldDelimiter = ",";
  std::string QuoteCharacter = "\"";
  std::string QuoteEscapeCharacter = "\"";
  std::string CommentCharacter = "#";
  bool AllowQuotedRecordDelimiter = false;
  bool unmarshaled = false;
  bool IsEmpty() const { return !unmarshaled; }
  // The options of the object store's queries, complete.
  static ReaderArgs Defaults() {
    ReaderArgs a;
    a.unmarshaled = true;
    return a;
  }
  // Reads the options from the child elements of an XML element ("Comments" for
  // CommentCharacter), starting from the defaults; the options count as complete only once every
  // child has been read. Parse the document keeping whitespace-only text
  // (pugi::parse_ws_pcdata), or a tab or space given as a delimiter reaches here empty.
  base::Result<void> UnmarshalXML(pugi::xml_node element);
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Column names and their positions, shared by every row of one reader.
struct Names {
  std::vector<std::string> columns;
  // Of two equal names the later wins.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
  // The columns are "_1", "_2", ... in order, so a name's position is read off the name itself.
  bool positional = false;
  void build();
  void clear() {
    columns.clear();
    index.clear();
    positional = false;
  }
  // The position of a name in the index.
  std::optional<std::size_t> find(std::string_view name) const;
};

class Record final : public sql::Record {
 public:
  Record() = default;
  // A row of a reader: the names and texts stay the reader's.
  void bind(const Names* names, const std::vector<std::string>* fields) {
    shared_ = names;
    view_ = fields;
    fieldViews_ = {};
  }
  // A row still in the parser's buffers, as the reader's tasks test it before keeping it.
  void bind(const Names* names, std::span<const std::string_view> fields) {
    shared_ = names;
    view_ = nullptr;
    fieldViews_ = fields;
    viewsCopied_ = false;
  }

  std::unique_ptr<sql::Record> Clone(sql::Record* dst) const override;
  base::Result<sql::Value> Get(std::string_view name) const override;
  const std::vector<std::string>& GetRecord() const override;
  void Reset() override;
  base::Result<void> Set(std::string_view name, const sql::Value& v) override;
  base::Result<void> WriteCSV(std::string& out, const sql::WriteCSVOpts& opts) const override;

  // Moves the field texts out of a row this record owns (a copy for a reader's row).
  std::vector<std::string> take() {
    if (shared_) return GetRecord();
    return std::move(own_);
  }
  const std::vector<std::string>& columnNames() const {
    return shared_ ? shared_->columns : ownNames_.columns;
  }

 private:
  std::size_t fieldCount() const {
    return view_ ? view_->size() : shared_ ? fieldViews_.size() : own_.size();
  }
  std::string_view field(std::size_t i) const {
    return view_     ? std::string_view((*view_)[i])
           : shared_ ? fieldViews_[i]
                     : std::string_view(own_[i]);
  }

  const Names* shared_ = nullptr;
  const std::vector<std::string>* view_ = nullptr;
  std::span<const std::string_view> fieldViews_;
  mutable std::vector<std::string> viewsCopy_;  // the texts of fieldViews_, made on demand
  mutable bool viewsCopied_ = false;
  Names ownNames_;
  std::vector<std::string> own_;
};

using Rows = std::vector<std::vector<std::string>>;

class Reader {
 public:
  // Takes the input; `parsers` 0 means one per processor. The reader is made even when starting
  // fails: Close() then closes the input.
  Reader(std::unique_ptr<ReadCloser> input, const ReaderArgs& args, unsigned parsers = 0);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A test the parser tasks apply to every row they parse: rows it refuses are dropped, and its
  // first error ends the block (the rows before it stay) and so the reading. Set before Start;
  // it must be safe to call from several threads at once.
  using Filter = std::function<base::Result<bool>(const sql::Record&)>;
  void setFilter(Filter f) { filter_ = std::move(f); }
  // The same test in the form that reads field texts directly; rows it cannot decide go to the
  // filter above. Set before Start, beside it.
  void setFieldFilter(std::unique_ptr<sql::FieldFilter> f) { fieldFilter_ = std::move(f); }
  // Whether the parser tasks apply the filter: they do once the columns are known when the tasks
  // start (from the header or the first block); else the rows come out untested.
  bool filtering() const { return static_cast<bool>(filter_); }

  // Reads the header line and the first block and starts the tasks.
  base::Result<void> Start();
  // The next row, valid until the reader moves past its block; EofError() at the end.
  base::Result<const Record*> Read();
  // Stops the tasks and closes the input, returning the input's close result. Once.
  base::Result<void> Close();
  // Rows that Read hands out without waiting for the tasks.
  std::size_t buffered() const { return current_ ? current_->size() - recordsRead_ : 0; }

  static constexpr std::size_t kBlockSize = 131'072;
  // The longest record (without its line feed) that is read: a longer one ends the reading with
  // an error that names the limit and the record's line, as object stores that run SQL over CSV
  // refuse one. Without it, one quote left open would take the rest of the input into one field,
  // held whole by the splitter, the parser and the row.
  static constexpr std::size_t kMaxRecordSize = std::size_t{1} << 20;
  // Blocks are handed to the parser tasks in groups of at least this many bytes.
  static constexpr std::size_t kItemSize = 2 * kBlockSize;
  // The same for blocks the parser tasks read from a file themselves; while the rows kept are
  // few, a group is larger (the rows held wait for the consumer, the bytes read do not).
  static constexpr std::size_t kFileItemSize = 8 * kBlockSize;

 private:
  struct Item {
    std::string block;              // one block or several, one after the other
    std::vector<std::size_t> ends;  // where each block ends in `block` (or after `start`)
    ChannelPtr<std::shared_ptr<Rows>> dst = MakeChannel<std::shared_ptr<Rows>>(1);
    std::optional<base::Error> err;
    // Blocks the parser task reads from the file itself: they start at the file offset `start`,
    // their ends are guesses of the splitter's round `round`.
    bool fromFile = false;
    std::uint64_t round = 0;
    std::int64_t start = 0;
    // Set by the parser task when a guessed end was wrong (or the file could not be read there):
    // the item ends before the block at this offset, which is split again from there.
    std::optional<std::int64_t> resplitAt;
  };
  class BufIn;

  // Appends the next block to `out`: at least `size` bytes, up to the end of the record they end
  // in. A record longer than kMaxRecordSize is left out and fails the call.
  base::Result<void> nextSplit(std::string& out, std::size_t size);
  void splitter(std::shared_ptr<Item> first);
  // Puts an item on `queue` and then on `input`; false once the reading stops.
  bool handOut(const std::shared_ptr<Item>& item);
  // An item of guessed blocks of the file from `pos`, which moves past them; null when the file
  // cannot be read there.
  std::shared_ptr<Item> guessItem(std::int64_t& pos, std::uint64_t round, std::string& buf) const;
  // The offset just past the first line feed at or after `from`, or the file's end; nullopt when
  // the file cannot be read there, or when no line feed comes within kMaxRecordSize bytes (a
  // record that long is reported the sequential way).
  std::optional<std::int64_t> lineEndFrom(std::int64_t from, std::string& buf) const;
  // Reads and parses the blocks of a file item (into the task's own buffer).
  void parseFileItem(Item& item, std::string& buf,
                     const std::function<bool(std::string_view)>& parse);
  void parser();
  std::string takeBuffer();
  void giveBuffer(std::string b);
  std::shared_ptr<Rows> takeRows();
  // The record parser's delimiters, from the settings' first characters.
  csvparser::Delimiters delimiters() const;
  // A record parser over `text` with the settings: its comment character, any number of fields a
  // record, lazy quotes.
  csvparser::Reader recordParser(std::string_view text) const;

  std::unique_ptr<ReadCloser> input_;
  std::unique_ptr<BufIn> buf_;
  ReaderArgs args_;
  unsigned parsers_;
  std::string comma_, quote_, escape_, comment_;  // the first character of each setting
  Filter filter_;
  std::unique_ptr<sql::FieldFilter> fieldFilter_;
  // A text every row that passes holds (the field test's): lines without it are passed over.
  std::string required_;
  Names names_;
  bool namesKnown_ = false;
  std::shared_ptr<Rows> current_;
  std::size_t recordsRead_ = 0;
  Record out_;
  std::optional<base::Error> err_;
  ChannelPtr<std::shared_ptr<Item>> queue_, input2_;
  std::atomic<bool> stop_{false};
  std::thread splitterThread_;
  std::vector<std::thread> parserThreads_;
  std::mutex poolMu_;
  std::vector<std::string> bufferPool_;
  std::vector<std::shared_ptr<Rows>> dstPool_;
  bool closed_ = false;
  bool started_ = false;
  // The regular file under the input, read at offsets: its descriptor (-1: none), where the data
  // starts and where it ends (its size when reading began).
  int fileFd_ = -1;
  std::int64_t fileBegin_ = 0, fileEnd_ = 0;
  // The splitter's round: items of an earlier round are dropped. A consumer that meets a wrong
  // guess starts the next round at `resplitAt_`, which the splitter splits sequentially.
  std::atomic<std::uint64_t> round_{0};
  std::uint64_t readRound_ = 0;  // the consumer's
  // Whether the last file item a parser task finished kept rows of less than a sixteenth of its
  // bytes.
  std::atomic<bool> fewKept_{false};
  std::mutex resplitMu_;
  std::condition_variable resplitCv_;
  std::int64_t resplitAt_ = 0;
};

namespace detail {

// Eight bytes as one word, the first byte in the lowest bits.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// The high bit of each byte of `w` that equals the byte repeated in `bb`, and no other bit.
inline std::uint64_t bytesEqual(std::uint64_t w, std::uint64_t bb) {
  constexpr std::uint64_t lo7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = w ^ bb;
  return ~(((x & lo7) + lo7) | x | lo7);
}

}  // namespace detail

// Calls `row` with the fields of each record of a block in which no field is quoted: lines end at
// LF (one CR before it, or at the end of the block, is dropped), empty lines and lines starting
// with `comment` (-1: none) are skipped, and fields end at `comma`. This is how the parser reads
// such a block, done eight bytes at a time. Stops early, returning false, when `row` does.
template <class F>
bool ForEachUnquotedRecord(std::string_view block, char comma, int comment,
                           std::vector<std::string_view>& fields, F&& row) {
  const char* const b = block.data();
  const std::size_t n = block.size();
  std::size_t lineStart = 0, fieldStart = 0;
  fields.clear();
  // The line ending before position j (its LF, or the end of the block).
  auto endLine = [&](std::size_t j) {
    std::size_t le = j;
    if (le > lineStart && b[le - 1] == '\r') --le;
    bool go = true;
    if (le != lineStart && (comment < 0 || static_cast<unsigned char>(b[lineStart]) != comment)) {
      fields.emplace_back(b + fieldStart, le - fieldStart);
      go = row(std::span<const std::string_view>(fields));
    }
    fields.clear();
    lineStart = fieldStart = j + 1;
    return go;
  };
  auto delimiter = [&](std::size_t j) {
    if (b[j] == '\n') return endLine(j);
    fields.emplace_back(b + fieldStart, j - fieldStart);
    fieldStart = j + 1;
    return true;
  };
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  const std::uint64_t cc = ones * static_cast<unsigned char>(comma), nn = ones * '\n';
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = detail::load8(b + i);
    std::uint64_t m = detail::bytesEqual(w, cc) | detail::bytesEqual(w, nn);
    while (m != 0) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(m) >> 3);
      m &= m - 1;
      if (!delimiter(j)) return false;
    }
  }
  for (; i < n; ++i) {
    if ((b[i] == comma || b[i] == '\n') && !delimiter(i)) return false;
  }
  if (lineStart < n) return endLine(n);
  return true;
}

// Calls `lines` with the runs of whole lines of `block` (each line up to its LF, the last one up
// to the block's end) that hold every line containing `text`, in order and each line once;
// lines without it are passed over. Stops early, returning false, when `lines` does.
template <class F>
bool ForEachLineWith(std::string_view block, std::string_view text, F&& lines) {
  std::size_t from = 0, runStart = 0, runEnd = 0;
  while (from < block.size()) {
    const std::size_t hit = text.size() == 1 ? block.find(text[0], from) : block.find(text, from);
    if (hit == std::string_view::npos) break;
    const std::size_t lf = hit == 0 ? std::string_view::npos : block.rfind('\n', hit - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const std::size_t nl = block.find('\n', hit);
    const std::size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    if (start != runEnd) {
      if (runEnd > runStart && !lines(block.substr(runStart, runEnd - runStart))) return false;
      runStart = start;
    }
    runEnd = end;
    from = end;
  }
  return runEnd <= runStart || lines(block.substr(runStart, runEnd - runStart));
}

// Turns a record delimiter other than LF (one or two bytes) into LF, also when a two-byte
// delimiter is split across reads.
class RecordTransform final : public ReadCloser {
 public:
  RecordTransform(std::unique_ptr<ReadCloser> in, std::string delimiter)
      : in_(std::move(in)), delim_(std::move(delimiter)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Result<void> Close() override { return in_->Close(); }

 private:
  std::unique_ptr<ReadCloser> in_;
  std::string delim_;
  char held_ = 0;
  bool useHeld_ = false;
};

}  // namespace kelv::client::fs::csv
