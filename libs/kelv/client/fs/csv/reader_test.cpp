#include "libs/kelv/client/fs/csv/reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include "libs/kelv/client/fs/csvparser/query_csv.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::fs::csv {
namespace {

// A stream over a text: reads of at most `chunk` bytes, failing once `failAt` bytes are out,
// counting what was read and whether it was closed.
class TextStream final : public ReadCloser {
 public:
  explicit TextStream(std::string text, std::size_t chunk = 1 << 20,
                      std::size_t failAt = std::string::npos)
      : text_(std::move(text)), chunk_(chunk), failAt_(failAt) {}
  base::Result<std::size_t> Read(std::span<char> b) override {
    if (pos_ >= failAt_) return base::fail("read failed at the given offset");
    std::size_t n = std::min({b.size(), chunk_, text_.size() - pos_});
    if (failAt_ != std::string::npos) n = std::min(n, failAt_ - pos_);
    std::copy_n(text_.data() + pos_, n, b.data());
    pos_ += n;
    read->fetch_add(n);
    return n;
  }
  base::Result<void> Close() override {
    closed->store(true);
    return {};
  }
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> read = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::string text_;
  std::size_t chunk_, failAt_, pos_ = 0;
};

// A file opened for reading, standing at an offset (as the store's object files stand at their
// data): the reader may read it at offsets itself.
class FileStream final : public ReadCloser {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> b) override {
    const ssize_t n = ::read(fd_, b.data(), b.size());
    if (n < 0) return base::fail("read", errno);
    return static_cast<std::size_t>(n);
  }
  base::Result<void> Close() override {
    ::close(fd_);
    closed->store(true);
    return {};
  }
  int NativeFd() const override { return fd_; }
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

 private:
  int fd_;
};

// `text` in a file behind 77 other bytes, opened and moved past them.
std::unique_ptr<FileStream> fileOf(const kvtest::TempDir& dir, const std::string& text) {
  const std::string path = dir.file("data.csv", std::string(77, '\xee') + text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::lseek(fd, 77, SEEK_SET), 77);
  return std::make_unique<FileStream>(fd);
}

struct Got {
  std::vector<std::vector<std::string>> rows;
  std::string err;  // empty at a clean end
  std::vector<std::string> names;
  bool operator==(const Got&) const = default;
};

Got readFrom(std::unique_ptr<ReadCloser> s, std::shared_ptr<std::atomic<bool>> closed,
             unsigned parsers, const ReaderArgs& args) {
  Got g;
  Reader r(std::move(s), args, parsers);
  if (auto st = r.Start(); !st) {
    g.err = std::string(sql::ErrorCode(st.error())) + ": " + st.error().text();
  } else {
    for (;;) {
      auto rec = r.Read();
      if (!rec) {
        if (!sql::IsEof(rec.error()))
          g.err = std::string(sql::ErrorCode(rec.error())) + ": " + rec.error().text();
        break;
      }
      g.rows.push_back((*rec)->GetRecord());
      if (g.names.empty()) g.names = (*rec)->columnNames();
    }
  }
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(closed->load());
  return g;
}

Got readAll(std::string text, unsigned parsers, std::size_t chunk = 1 << 20,
            ReaderArgs args = ReaderArgs::Defaults(), std::size_t failAt = std::string::npos) {
  auto s = std::make_unique<TextStream>(std::move(text), chunk, failAt);
  auto closed = s->closed;
  return readFrom(std::move(s), closed, parsers, args);
}

// The same through a file the reader reads at offsets.
Got readFile(const std::string& text, unsigned parsers, ReaderArgs args = ReaderArgs::Defaults()) {
  kvtest::TempDir dir("kv-csv-reader");
  auto s = fileOf(dir, text);
  auto closed = s->closed;
  return readFrom(std::move(s), closed, parsers, args);
}

// Rows of varied width and quoting, some with quoted line breaks and doubled quotes.
std::string fixture(int rows, std::vector<std::vector<std::string>>& want) {
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < rows; ++i) {
    std::vector<std::string> rec = {std::to_string(i)};
    const int extra = static_cast<int>(rng() % 4);
    for (int k = 0; k < extra; ++k) {
      switch (rng() % 5) {
        case 0:
          rec.push_back("plain" + std::to_string(k));
          break;
        case 1:
          rec.push_back("with,comma");
          break;
        case 2:
          rec.push_back("line\nbreak");
          break;
        case 3:
          rec.push_back("say \"hi\"");
          break;
        default:
          rec.push_back(std::string(static_cast<std::size_t>(rng() % 300), 'x'));
          break;
      }
    }
    for (std::size_t k = 0; k < rec.size(); ++k) {
      if (k) text += ",";
      const bool q = rec[k].find_first_of(",\n\"") != std::string::npos;
      if (!q) {
        text += rec[k];
        continue;
      }
      text += "\"";
      for (char c : rec[k]) text += c == '"' ? std::string("\"\"") : std::string(1, c);
      text += "\"";
    }
    text += i % 7 == 0 ? "\r\n" : "\n";
    if (i % 50 == 0) text += "# a comment with a \" quote\n\n";
    want.push_back(rec);
  }
  return text;
}

TEST(CsvRecordReader, BlocksInOrderForAnyParserCount) {
  std::vector<std::vector<std::string>> want;
  const std::string text = fixture(20000, want);
  ASSERT_GT(text.size(), 5 * Reader::kBlockSize);
  for (unsigned p : {1u, 2u, 8u}) {
    SCOPED_TRACE(p);
    Got g = readAll(text, p);
    EXPECT_EQ(g.err, "");
    EXPECT_EQ(g.rows, want);
  }
  Got g = readAll(text, 3, 1);  // one byte per read
  EXPECT_EQ(g.rows, want);
}

TEST(CsvRecordReader, RecordsAcrossTheBlockBoundaryStayWhole) {
  const std::size_t b = Reader::kBlockSize;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> want;
  };
  const std::string pad(b - 5, 'p');
  const std::vector<Case> cases = {
      {"quoted LF across", pad + "\n\"a\nb\",c\nd\n", {{pad}, {"a\nb", "c"}, {"d"}}},
      {"quoted LF right at the boundary",
       std::string(b - 3, 'p') + ",\"x\ny\nz\"\nq\n",
       {{std::string(b - 3, 'p'), "x\ny\nz"}, {"q"}}},
      {"5\" near it is no quote",
       std::string(b - 4, 'p') + ",5\"\nnext,\"q\"\n",
       {{std::string(b - 4, 'p'), "5\""}, {"next", "q"}}},
      {"doubled quotes", pad + ",\"a\"\"\n\"\"b\"\nz\n", {{pad, "a\"\n\"b"}, {"z"}}},
      {"comment with a quote",
       std::string(b - 2, 'p') + "\n#\"\nz,\"k\nl\"\n",
       {{std::string(b - 2, 'p')}, {"z", "k\nl"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned p : {1u, 4u}) {
      Got g = readAll(c.text, p, 1000);
      EXPECT_EQ(g.err, "");
      EXPECT_EQ(g.rows, c.want);
    }
  }
}

// Lines without quotes of 40 to 160 bytes, up to `bytes` more.
void plainLines(std::mt19937& rng, std::string& text, std::size_t bytes) {
  const std::size_t until = text.size() + bytes;
  while (text.size() < until) {
    const std::size_t fields = 1 + rng() % 6;
    const std::size_t len = 40 + rng() % 120;
    const std::size_t at = text.size();
    for (std::size_t f = 0; f < fields; ++f) {
      if (f) text += ',';
      text += static_cast<char>('a' + rng() % 26);
    }
    while (text.size() - at < len) text += static_cast<char>('a' + rng() % 26);
    text += '\n';
  }
}

// Where the blocks of a text without quotes start: each ends at the first line feed from its
// 131,072nd byte on.
std::vector<std::size_t> blockStarts(const std::string& text) {
  std::vector<std::size_t> starts = {0};
  for (;;) {
    const std::size_t lf = text.find('\n', starts.back() + Reader::kBlockSize);
    if (lf == std::string::npos || lf + 1 >= text.size()) return starts;
    starts.push_back(lf + 1);
  }
}

// Cuts the text at the line holding block `j`'s 131,072nd byte and puts there a quoted field whose
// line feed is the first one from that byte on: splitting at it would cut the record in two.
void quotedLineFeedAtGuess(std::string& text, std::size_t j) {
  const std::size_t t = blockStarts(text).at(j) + Reader::kBlockSize;
  const std::size_t ls = text.rfind('\n', t - 1) + 1;
  const std::size_t d = t - ls;
  text.resize(ls);
  text += (d >= 2 ? std::string(d - 2, 'f') + "," : std::string()) + "\"" + (d >= 1 ? "g" : "") +
          "\nh\"\n";
}

// Every record of a text read as one block (with the reader's settings: the record delimiter
// turned into LF, the first character of each setting).
std::vector<std::vector<std::string>> wholeText(std::string text,
                                                const ReaderArgs& args = ReaderArgs::Defaults()) {
  if (args.RecordDelimiter != "\n") {
    for (std::size_t at = text.find(args.RecordDelimiter); at != std::string::npos;
         at = text.find(args.RecordDelimiter, at + 1))
      text.replace(at, args.RecordDelimiter.size(), "\n");
  }
  auto first = [](const std::string& s) { return csvparser::DecodeRune(s).cp; };
  std::vector<std::vector<std::string>> rows;
  csvparser::Reader p{
      std::string_view(text),
      {.Comma = first(args.FieldDelimiter),
       .Quote = args.QuoteCharacter.empty() ? U"" : std::u32string(1, first(args.QuoteCharacter)),
       .QuoteEscape = first(args.QuoteEscapeCharacter)}};
  p.Comment = first(args.CommentCharacter);
  p.FieldsPerRecord = -1;
  p.LazyQuotes = true;
  csvparser::Reader::Result res;
  for (p.Read(res); !res.eof; p.Read(res)) {
    EXPECT_TRUE(res.ok()) << res.errorText();
    rows.emplace_back(res.fields.begin(), res.fields.end());
  }
  return rows;
}

// The same for delimiters, quotes, escapes, comments and record delimiters of several bytes: a
// quoted record delimiter whose record straddles the end of the first block and of the first block
// a file's parser tasks split, with the block's 131,072nd byte at each byte of the field
// delimiter, the quote, the escape and the line break, in pipe and file mode.
TEST(CsvRecordReader, RecordsAcrossTheBlockBoundaryStayWholeWithCharactersOfSeveralBytes) {
  struct Setting {
    const char *comma, *quote, *escape, *comment, *record;
  };
  const Setting settings[] = {
      {"\xe2\x82\xac", "\"", "\"", "#", "\n"},                     // €
      {"\xe2\x82\xac", "\xc2\xab", "\xc2\xac", "\xc2\xa7", "\n"},  // € « ¬ §
      {"\xf0\x9d\x84\x9e", "\xe2\x82\xac", "\\", "#", "\n"},       // 𝄞 €
      {"\xe2\x82\xac", "\"", "\"", "#", "\r\n"},                   // €, CR LF
      {";", "\xc2\xab", "\xc2\xac", "\xc2\xa7", "\xc2\xb6"},       // « ¬ §, ¶ ends a record
  };
  const std::size_t b = Reader::kBlockSize;
  for (const Setting& set : settings) {
    ReaderArgs args = ReaderArgs::Defaults();
    args.FieldDelimiter = set.comma;
    args.QuoteCharacter = set.quote;
    args.QuoteEscapeCharacter = set.escape;
    args.CommentCharacter = set.comment;
    args.RecordDelimiter = set.record;
    const std::string c = set.comma, q = set.quote, r = set.record;
    // With its own escape, the quote after it is part of the field and the field goes on.
    const std::string esc = std::string(set.escape) != q ? set.escape + q : "";
    // A comment line with a quote in it, then the record: its quoted line break is the first one
    // from the 131,072nd byte on.
    const std::string comment = set.comment + ("c" + q) + r;
    const std::size_t commentLen = comment.size() - r.size() + 1;
    const std::size_t span = c.size() + q.size() + 1 + esc.size();
    for (std::size_t block = 0; block < 2; ++block) {
      for (std::size_t t = 0; t <= span; ++t) {
        SCOPED_TRACE(fmt::format("setting {} block {} byte {}", &set - settings, block, t));
        std::string text;
        for (std::size_t k = 0; k < block; ++k) text += std::string(b, 'p') + r;
        const std::string filler(b - commentLen - t, 'f');
        text += comment + filler + c + q + "x" + esc + r + "y" + q + r + "z" + r + "w" + r;
        const auto want = wholeText(text, args);
        ASSERT_EQ(want.size(), block + 3);
        std::string field = "x" + std::string(esc.empty() ? "" : q) + "\ny";
        ASSERT_EQ(want[block], (std::vector<std::string>{filler, field}));
        // (Rows compared by count and content, so that a failure does not print whole blocks.)
        std::vector<Got> got = {readAll(text, 2, 1000, args)};
        // The first block is read the sequential way in both modes.
        if (block > 0) got.push_back(readFile(text, 3, args));
        for (const Got& g : got) {
          EXPECT_EQ(g.err, "");
          EXPECT_EQ(g.rows.size(), want.size());
          EXPECT_TRUE(g.rows == want);
        }
      }
    }
  }
}

// A file the parser tasks read at offsets gives the rows and errors the stream gives, also where
// the block ends guessed from line feeds alone are wrong.
TEST(CsvRecordReader, FileReadAtOffsetsGivesTheStreamsRowsAndErrors) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> ignored;
  struct Case {
    std::string name, text;
    bool wellFormed = true;  // the whole text read as one block gives its rows
  };
  std::vector<Case> cases;
  cases.push_back({"quoted line breaks, comments, CRLF", fixture(20000, ignored), false});
  {
    std::string t;
    plainLines(rng, t, 12 * Reader::kBlockSize);
    cases.push_back({"no quotes, last line feed", t});
    t.pop_back();
    cases.push_back({"no quotes, no last line feed", t});
  }
  for (std::size_t j : {1u, 2u, 9u}) {
    // Wrong in the first guessed block, in the second, and with many guesses in flight.
    std::string t;
    plainLines(rng, t, (j + 2) * Reader::kBlockSize);
    quotedLineFeedAtGuess(t, j);
    plainLines(rng, t, 4 * Reader::kBlockSize);
    cases.push_back({fmt::format("quoted line feed at the guess of block {}", j), t});
    // A field opened and never closed after it.
    plainLines(rng, t, 2 * Reader::kBlockSize + 777);
    t += "x,\"never closed\n";
    plainLines(rng, t, 3 * Reader::kBlockSize);
    cases.push_back({fmt::format("then an open quote ({})", j), t, false});
  }
  {
    std::string t;
    plainLines(rng, t, 6 * Reader::kBlockSize + 1234);
    t += "x,\"never closed\n";
    plainLines(rng, t, 3 * Reader::kBlockSize);
    cases.push_back({"an open quote in a guessed block", t, false});
  }
  {
    std::string t;
    plainLines(rng, t, Reader::kBlockSize / 2);
    cases.push_back({"less than a block", t});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got want = readAll(c.text, 2);
    if (c.wellFormed) {
      EXPECT_EQ(want.err, "");
      EXPECT_EQ(want.rows, wholeText(c.text));
    }
    for (unsigned p : {1u, 3u, 8u}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(readFile(c.text, p), want);
    }
  }
  // A quote left open takes the rest of the input into its field.
  const Got open = readFile(cases[cases.size() - 2].text, 8);
  ASSERT_FALSE(open.rows.empty());
  EXPECT_GT(open.rows.back().back().size(), 3 * Reader::kBlockSize);
  // Other settings: a header, another escape, no quoting, characters of several bytes.
  std::string escaped = cases[0].text;
  for (std::size_t i = 0; i < escaped.size(); i += 997) escaped[i] = '\\';
  for (auto set : std::vector<std::function<void(ReaderArgs&)>>{
           [](ReaderArgs& a) { a.FileHeaderInfo = "use"; },
           [](ReaderArgs& a) { a.QuoteEscapeCharacter = "\\"; },
           [](ReaderArgs& a) { a.QuoteCharacter = ""; },
           [](ReaderArgs& a) { a.CommentCharacter = "\xc2\xa7"; },
           [](ReaderArgs& a) { a.FieldDelimiter = ";"; }}) {
    ReaderArgs args = ReaderArgs::Defaults();
    set(args);
    EXPECT_EQ(readFile(escaped, 3, args), readAll(escaped, 3, 1 << 20, args));
  }
  EXPECT_EQ(readFile("", 2), readAll("", 2));
}

// A record is read up to the limit of its length: a longer one (a quote left open, or a line
// without its end) ends the reading after the records before it, with an error that names the
// limit and the line, and without the rest of the input held anywhere. Through a stream and
// through a file read at offsets alike.
TEST(CsvRecordReader, ARecordLongerThanTheLimitEndsTheReadingNamingItsLine) {
  constexpr std::size_t limit = std::size_t{1} << 20;  // 1 MiB
  const std::string rest = [] {
    std::string t;
    for (int i = 0; t.size() < 3 * limit; ++i) t += fmt::format("r{},x\n", i);
    return t;
  }();
  const std::string tooLong =
      fmt::format("CSVParsingError: record on line {{}}: longer than the limit of {} bytes", limit);
  struct Case {
    std::string name, text;
    std::size_t rows;  // read before the error
    std::string err;   // empty: read to the end
  };
  const Case cases[] = {
      {"a quote left open on the first line", "a,\"b\n" + rest, 0,
       fmt::format(fmt::runtime(tooLong), 1)},
      {"after two records", "1,2\n3,4\na,\"b\n" + rest, 2, fmt::format(fmt::runtime(tooLong), 3)},
      {"a line without its end", "1,2\n" + std::string(limit + 1, 'x'), 1,
       fmt::format(fmt::runtime(tooLong), 2)},
      {"a line of the limit, then more", "1\n" + std::string(limit, 'y') + "\n3\n", 3, ""},
      {"a quoted field of the limit", "\"" + std::string(limit - 2, 'q') + "\"\n5\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned p : {1u, 4u}) {
      for (const Got& g : {readAll(c.text, p), readFile(c.text, p)}) {
        EXPECT_EQ(g.rows.size(), c.rows);
        EXPECT_EQ(g.err, c.err);
      }
    }
  }
}

TEST(CsvRecordReader, EdgesOfInputAndSettings) {
  EXPECT_TRUE(readAll("", 2).rows.empty());
  Got g = readAll("a,b,c\nd,e\n", 2);
  EXPECT_EQ(g.names, (std::vector<std::string>{"_1", "_2", "_3"}));
  {
    auto s = std::make_unique<TextStream>("a,b,c\nd,e\n");
    Reader r(std::move(s), ReaderArgs::Defaults(), 1);
    ASSERT_TRUE(r.Start());
    ASSERT_TRUE(r.Read());
    auto second = r.Read();
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)->Get("_3")->IsNull());
    EXPECT_EQ((*second)->Get("_2")->text(), "e");
    EXPECT_EQ((*second)->Get("_4").error().text(), "column _4 not found");
    ASSERT_TRUE(r.Close());
    EXPECT_TRUE(sql::IsEof(r.Read().error()));
  }
  ReaderArgs use = ReaderArgs::Defaults();
  use.FileHeaderInfo = "USE";
  {
    auto s = std::make_unique<TextStream>("a,b,a\n1,2,3\n");
    Reader r(std::move(s), use, 1);
    ASSERT_TRUE(r.Start());
    auto row = r.Read();
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)->Get("a")->text(), "3");  // the later of two equal names
  }
  ReaderArgs ignore = ReaderArgs::Defaults();
  ignore.FileHeaderInfo = "ignore";
  EXPECT_EQ(readAll("h1,h2\n1,2\n", 1, 1 << 20, ignore).rows,
            (std::vector<std::vector<std::string>>{{"1", "2"}}));
  EXPECT_EQ(readAll("h1,h2", 1, 1 << 20, use).err, ": EOF");  // a header without its line end
  ReaderArgs crlf = ReaderArgs::Defaults();
  crlf.RecordDelimiter = "\r\n";
  // CR at the end of one read and LF at the start of the next are still one line end.
  EXPECT_EQ(readAll("a\r\nb\r\nc", 1, 2, crlf).rows,
            (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(readAll("a\rb\r\nc", 1, 1, crlf).rows,
            (std::vector<std::vector<std::string>>{{"a\rb"}, {"c"}}));
  ReaderArgs semi = ReaderArgs::Defaults();
  semi.RecordDelimiter = ";";
  semi.FieldDelimiter = "|";
  EXPECT_EQ(readAll("a|b;c", 1, 1, semi).rows,
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  for (auto field : {&ReaderArgs::FieldDelimiter, &ReaderArgs::CommentCharacter,
                     &ReaderArgs::QuoteEscapeCharacter}) {
    ReaderArgs bad = ReaderArgs::Defaults();
    bad.*field = "";
    EXPECT_NE(readAll("a\n", 1, 1 << 20, bad).err, "");
  }
  ReaderArgs incomplete;
  EXPECT_EQ(readAll("a\n", 1, 1 << 20, incomplete).err, ": empty args passed ReaderArgs");
}

TEST(CsvRecordReader, EncodingAndReadFailures) {
  std::string text(200000, 'a');
  for (std::size_t i = 100; i < text.size(); i += 100) text[i] = '\n';
  std::string early = text, late = text;
  early[5000] = '\xff';
  late[199950] = '\xff';
  EXPECT_EQ(readAll(early, 2).err, "InvalidTextEncoding: UTF-8 encoding is required.");
  Got g = readAll(late, 2);
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.rows.size(), 2000u);
  // A failing stream: the rows of the blocks before it, then its error, then nothing.
  for (std::size_t at : {std::size_t{0}, std::size_t{150000}, std::size_t{199999}}) {
    SCOPED_TRACE(at);
    Got f = readAll(text, 2, 4096, ReaderArgs::Defaults(), at);
    EXPECT_EQ(f.err, ": read failed at the given offset");
    EXPECT_LE(f.rows.size() * 99, at);
  }
}

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(CsvRecordReader, EarlyCloseStopsEveryTask) {
  const std::size_t before = threadCount();
  std::vector<std::vector<std::string>> want;
  const std::string text = fixture(30000, want);
  for (int round = 0; round < 5; ++round) {
    auto s = std::make_unique<TextStream>(text, 512);
    auto closed = s->closed;
    auto read = s->read;
    Reader r(std::move(s), ReaderArgs::Defaults(), 4);
    ASSERT_TRUE(r.Start());
    for (int i = 0; i < round * 100; ++i) ASSERT_TRUE(r.Read());
    ASSERT_TRUE(r.Close());
    EXPECT_TRUE(closed->load());
    EXPECT_LT(read->load(), text.size());  // read ahead only by the queues
    EXPECT_TRUE(sql::IsEof(r.Read().error()));
  }
  // The same over a file read at offsets, also once a wrong guess was split again.
  kvtest::TempDir dir("kv-csv-reader");
  std::mt19937 rng(7);
  std::string plain;
  plainLines(rng, plain, 3 * Reader::kBlockSize);
  quotedLineFeedAtGuess(plain, 1);
  plainLines(rng, plain, 20 * Reader::kBlockSize);
  for (const std::string* t : {&text, static_cast<const std::string*>(&plain)}) {
    for (int round = 0; round < 4; ++round) {
      auto s = fileOf(dir, *t);
      auto closed = s->closed;
      Reader r(std::move(s), ReaderArgs::Defaults(), 4);
      ASSERT_TRUE(r.Start());
      for (int i = 0; i < round * 3000; ++i) ASSERT_TRUE(r.Read());
      ASSERT_TRUE(r.Close());
      EXPECT_TRUE(closed->load());
      EXPECT_TRUE(sql::IsEof(r.Read().error()));
    }
  }
  EXPECT_EQ(threadCount(), before);
}

// Blocks without quotes are split by byte searches: every record and field as the parser reads
// them, over random texts of the characters that matter (line ends, CR, comments, delimiters).
TEST(CsvRecordReader, UnquotedBlocksSplitAsTheParserReadsThem) {
  std::mt19937 rng(11);
  const std::string alphabet = "ab,;\n\r# \xc3\xa9";
  std::vector<std::string_view> fields;
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % (i % 10 == 0 ? 300 : 40), ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const char comma = i % 2 ? ',' : ';';
    const int comment = i % 3 ? '#' : -1;
    std::vector<std::vector<std::string>> fast, slow;
    ForEachUnquotedRecord(text, comma, comment, fields, [&](std::span<const std::string_view> f) {
      fast.emplace_back(f.begin(), f.end());
      return true;
    });
    csvparser::Reader p{std::string_view(text),
                        {.Comma = static_cast<char32_t>(comma), .Quote = U""}};
    p.Comment = comment < 0 ? 0 : static_cast<char32_t>(comment);
    p.FieldsPerRecord = -1;
    p.LazyQuotes = true;
    csvparser::Reader::Result res;
    for (p.Read(res); !res.eof; p.Read(res)) {
      ASSERT_TRUE(res.ok()) << res.errorText();
      slow.emplace_back(res.fields.begin(), res.fields.end());
    }
    ASSERT_EQ(fast, slow) << ::testing::PrintToString(text);
  }
  // A row callback that says stop ends the split.
  int seen = 0;
  EXPECT_FALSE(ForEachUnquotedRecord(
      "a\nb\nc\n", ',', -1, fields, [&](std::span<const std::string_view>) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// Passing over the lines without a text loses no record that has it in a field, and adds none.
TEST(CsvRecordReader, LinesWithATextKeepEveryRecordHoldingIt) {
  std::mt19937 rng(13);
  const std::string alphabet = "abx,\n\r# ";
  std::vector<std::string_view> fields;
  using Rows = std::vector<std::vector<std::string>>;
  auto holding = [](const Rows& rows, const std::string& t) {
    Rows out;
    for (const auto& r : rows) {
      if (std::any_of(r.begin(), r.end(),
                      [&](const std::string& f) { return f.find(t) != f.npos; }))
        out.push_back(r);
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % (i % 10 == 0 ? 400 : 40), ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const std::string t = std::vector<std::string>{"x", "ab", "b\n", "#a", "a,b"}[i % 5];
    Rows all, some;
    auto collect = [&](Rows& into) {
      return [&](std::span<const std::string_view> f) {
        into.emplace_back(f.begin(), f.end());
        return true;
      };
    };
    ForEachUnquotedRecord(text, ',', '#', fields, collect(all));
    ForEachLineWith(text, t, [&](std::string_view lines) {
      return ForEachUnquotedRecord(lines, ',', '#', fields, collect(some));
    });
    ASSERT_EQ(holding(all, t), holding(some, t)) << ::testing::PrintToString(text);
    // Only records of the text, in order.
    std::size_t k = 0;
    for (const auto& r : all) k += k < some.size() && r == some[k];
    ASSERT_EQ(k, some.size()) << ::testing::PrintToString(text);
  }
  int calls = 0;
  EXPECT_FALSE(ForEachLineWith("x\na\nx\n", "x", [&](std::string_view) { return ++calls > 5; }));
  EXPECT_EQ(calls, 1);
}

TEST(CsvRecord, SetCloneAndWrite) {
  Record r;
  ASSERT_TRUE(r.Set("a", sql::Value::Int(5)));
  ASSERT_TRUE(r.Set("b", sql::Value::String("x,y")));
  EXPECT_EQ(r.Get("b")->text(), "x,y");
  auto c = r.Clone(nullptr);
  EXPECT_EQ(c->GetRecord(), (std::vector<std::string>{"5", "x,y"}));
  EXPECT_EQ(c->Get("a")->text(), "5");
  std::string out;
  ASSERT_TRUE(r.WriteCSV(out, sql::WriteCSVOpts{}));
  EXPECT_EQ(out, "5,\"x,y\"\n");
  out.clear();
  ASSERT_TRUE(r.WriteCSV(out, sql::WriteCSVOpts{';', '\'', '\\', true}));
  EXPECT_EQ(out, "'5';'x,y'\n");
  EXPECT_EQ(r.Replace().error().text(), "Replace is not supported for CSV");
  r.Reset();
  EXPECT_TRUE(r.GetRecord().empty());
}

// Names "_1".."_n" are found by reading the number; any other spelling is no column of such a
// reader, and named columns go through the index (the later of two equal names wins).
TEST(CsvRecord, ColumnLookupByPositionAndByName) {
  Names pos;
  pos.columns = {"_1", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9", "_10", "_11"};
  pos.build();
  EXPECT_TRUE(pos.positional);
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"_1", 0},
      {"_4", 3},
      {"_10", 9},
      {"_11", 10},
      {"_12", std::nullopt},
      {"_0", std::nullopt},
      {"_01", std::nullopt},
      {"_", std::nullopt},
      {"1", std::nullopt},
      {"_1a", std::nullopt},
      {"_-1", std::nullopt},
      {"", std::nullopt},
      {"_99999999999999999999999", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(pos.find(name), want) << name;

  Names named;
  named.columns = {"id", "_2", "id"};
  named.build();
  EXPECT_FALSE(named.positional);
  EXPECT_EQ(named.find("id"), 2u);
  EXPECT_EQ(named.find("_2"), 1u);
  EXPECT_EQ(named.find("_1"), std::nullopt);

  // A row tested in the parser's buffers reads like a kept one; fields past its end are NULL.
  const std::vector<std::string_view> fields = {"7", "x"};
  Record r;
  r.bind(&pos, std::span<const std::string_view>(fields));
  EXPECT_EQ(r.Get("_2")->text(), "x");
  EXPECT_EQ(r.Get("_2")->kind(), sql::Kind::Bytes);
  EXPECT_TRUE(r.Get("_3")->IsNull());
  EXPECT_EQ(r.Get("_01").error().text(), "column _01 not found");
  EXPECT_EQ(r.GetRecord(), (std::vector<std::string>{"7", "x"}));
  auto c = r.Clone(nullptr);
  EXPECT_EQ(c->Get("_1")->text(), "7");
  EXPECT_EQ(c->GetRecord(), (std::vector<std::string>{"7", "x"}));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"7", "x"}));
}

}  // namespace
}  // namespace kelv::client::fs::csv
