/*
 * Runs the CSV reader over small texts and compares its records, flattened to one string, with
 * expected ones, first from a whole text and then through a callback. Other tests take fields
 * longer than one read, a source that fails after some data, and the exact bytes the writer
 * produces. The last test lets the writer make random rows and checks that Python's csv module and
 * this reader agree on them. Delimiters go in through the reader's constructor, while the other
 * settings are assigned before its first Read().
 */
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "testing/subprocess.hpp"

namespace kelv::csvparser {
namespace {

struct Settings {
  char32_t escape = '"';
  char32_t comment = 0;
  bool lazy = false;
  // -1 lets records differ in length, 0 holds all records to the length of the first, and a
  // positive number demands exactly that many fields.
  int fields = -1;
  // An empty string turns quoting off, so quote characters stay in the field as text.
  std::u32string quote = U"\"";
  char32_t comma = ',';
  bool trim = false;
};

// Records as "a|b;c|d", with a final " !error text" when reading stopped on an error.
std::string readAll(std::string_view in, const Settings& s, std::size_t chunk = 0) {
  // Declared before the reader, so that it outlives the callback that advances it by reference.
  std::size_t pos = 0;
  const Delimiters delims{.Comma = s.comma, .Quote = s.quote, .QuoteEscape = s.escape};
  std::unique_ptr<Reader> r;
  if (chunk == 0) {
    r = std::make_unique<Reader>(in, delims);
  } else {
    r = std::make_unique<Reader>(
        [in, &pos, chunk](std::span<char> b) -> base::Result<std::size_t> {
          // At the end of the text the last term is 0, and a read of 0 bytes means end of input. A
          // text of 5 bytes with a chunk of 4 gives reads of 4, 1 and 0.
          const std::size_t n = std::min({chunk, b.size(), in.size() - pos});
          std::copy_n(in.data() + pos, n, b.data());
          pos += n;
          return n;
        },
        delims);
  }
  r->Comment = s.comment;
  r->LazyQuotes = s.lazy;
  r->FieldsPerRecord = s.fields;
  r->TrimLeadingSpace = s.trim;
  std::string out;
  Reader::Result res;
  // The bound turns a reader that never reaches the end into a failed comparison instead of a
  // hang.
  for (int n = 0; n < 1000; ++n) {
    r->Read(res);
    if (res.eof) return out;
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < res.fields.size(); ++i)
      out += (i ? "|" : "") + std::string(res.fields[i]);
    if (!res.ok()) return out + " !" + res.errorText();
  }
  return out + " !too many";
}

TEST(CsvParserReader, Records) {
  struct Case {
    std::string in;
    Settings s;
    std::string want;
  };
  // With a backslash as the escape, the character after it is taken as it is, so \n in a text
  // gives the letter n. A doubled quote still stands for one quote.
  const Settings bs{.escape = '\\'};
  const Settings hash{.comment = '#'};
  // Lazy quotes keep a stray quote as text. A quoted field then goes on until a quote that stands
  // before a comma or a line end, or until the input ends, so "ab"c,d" is one field.
  const Settings lazy{.lazy = true};
  const std::vector<Case> cases = {
      {"a,\"b,c\",d\n", {}, "a|b,c|d"},
      {"\"a\"\"b\"\n", {}, "a\"b"},
      {"\"\"\n", {}, ""},
      {"a,\n", {}, "a|"},
      {"a,b", {}, "a|b"},
      {"a,b\r", {}, "a|b"},  // a last line without LF drops one CR
      {"a,b\r\r", {}, "a|b\r"},
      {"a\r\nb\r\n", {}, "a;b"},
      {"a\rb\n", {}, "a\rb"},
      {"\n\r\n\na\n\n", {}, "a"},  // empty and CR LF-only lines are skipped
      {"\"a\\\"b\"\n", bs, "a\"b"},
      {"\"a\\\\b\"\n", bs, "a\\b"},
      {"\"a\\nb\"\n", bs, "anb"},
      {"\"a\\\nb\"\n", bs, "a\nb"},  // the escape takes a line feed too
      {"\"a\\", bs, " !parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"\"a\\", {.escape = '\\', .lazy = true}, "a"},
      {"\"a\"\"b\"\n", bs, "a\"b"},
      {"#c\nx#y\n#\"\n", hash, "x#y"},
      {"a\"b\n", {}, " !parse error on line 1, column 1: bare \" in non-quoted-field"},
      {"\"ab\"c\n",
       {},
       " !parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"é\"b\n", {}, " !parse error on line 1, column 1: bare \" in non-quoted-field"},
      {"a\"b\n", lazy, "a\"b"},
      {"\"ab\"c", lazy, "ab\"c"},
      {"\"ab\"c\n", lazy, "ab\"c\n"},  // a lazy quote keeps the field open
      {"\"ab\"c,d\"\n", lazy, "ab\"c,d"},
      {"\"a\nb\",c\n", {}, "a\nb|c"},
      {"x\n\"a\nb\"c\n",
       {},
       "x; !record on line 2; parse error on line 3, column 1: extraneous or missing \" in "
       "quoted-field"},
      {"\"abc", {}, " !parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"abc", lazy, "abc"},
      {"a,b\nc\n", {.fields = 0}, "a|b;c !record on line 2: wrong number of fields"},
      {"a,b\nc\n", {.fields = 2}, "a|b;c !record on line 2: wrong number of fields"},
      {"a,b\n", {.comment = ','}, " !csv: invalid field or comment delimiter"},
      {"a,b\n", {.comma = '"'}, " !csv: invalid field or comment delimiter"},
      {"a,b\n", {.comma = '\n'}, " !csv: invalid field or comment delimiter"},
      {"a;\"b;c\"\n", {.comma = ';'}, "a|b;c"},
      {"aéb\"éc\"\n", {.lazy = true, .comma = U'é'}, "a|b\"|c\""},
      {"a,\"b\"\n", {.quote = U""}, "a|\"b\""},
      {"'a,b',c\n", {.escape = '\'', .quote = U"'"}, "a,b|c"},
      {"  a, \"b\"\n", {.trim = true}, "a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(readAll(c.in, c.s), c.want);
    // Single bytes put a read boundary inside each doubled quote, CR LF and two-byte é, none of
    // which may change the records.
    EXPECT_EQ(readAll(c.in, c.s, 1), c.want) << "one byte per read";
  }
}

TEST(CsvParserReader, LongLinesAndFailingInput) {
  const std::string big(100000, 'x');
  // The second field is quoted and spans a line feed, so it is 200001 bytes long and takes about
  // 49 reads of 4096 bytes.
  EXPECT_EQ(readAll(big + ",\"" + big + "\n" + big + "\"\n", {}, 4096),
            big + "|" + big + "\n" + big);
  int calls = 0;
  Reader r([&](std::span<char> b) -> base::Result<std::size_t> {
    // The first call gives one whole line and a second without its line feed, so the reader has to
    // call again to finish that record and meets the failure. The buffer must hold at least these
    // 7 bytes.
    if (calls++ == 0) {
      const std::string_view s = "a,b\nc,d";
      std::copy(s.begin(), s.end(), b.data());
      return s.size();
    }
    return base::fail("disk gone");
  });
  Reader::Result res;
  r.Read(res);
  // This record was complete before the source failed, so it must come back without an error.
  ASSERT_TRUE(res.ok());
  r.Read(res);
  EXPECT_EQ(res.fields.size(), 2u);  // the record comes back with the failure that ended it
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->text(), "disk gone");
}

TEST(CsvParserWriter, Quoting) {
  std::string out;
  Writer w(out);
  // Quotes are expected around a leading space, a comma, a quote, a CR or LF, and the field \.
  // while empty and plain fields stay bare.
  const std::vector<std::string> rec = {"", " lead", "a,b", "q\"q", "\\.", "plain", "l\nf", "c\rr"};
  ASSERT_TRUE(w.Write(rec));
  EXPECT_EQ(out, ",\" lead\",\"a,b\",\"q\"\"q\",\"\\.\",plain,\"l\nf\",\"c\rr\"\n");
  // The writer appends to its string, so the first row is removed before the next is compared.
  out.clear();
  w.CRLF = true;
  w.AlwaysQuote = true;
  // The CR LF inside the field must come out as a single CR LF, without gaining a second CR.
  ASSERT_TRUE(w.Write(std::vector<std::string>{"a\r\nb", "x"}));
  EXPECT_EQ(out, "\"a\r\nb\",\"x\"\r\n");
  // A comma equal to the quote character would make rows ambiguous, so the write is refused.
  w.Comma = '"';
  EXPECT_FALSE(w.Write(std::vector<std::string>{"a"}));
}

// Python's csv module reads the same well-formed texts into the same records.
TEST(CsvParserReader, AgreesWithPythonCsv) {
  if (!kvtest::run({"python3", "-c", "import csv, json"})) GTEST_SKIP() << "no python3";
  // The fixed seed gives the same 60 texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"a",    "b c", "1.5",  "",   "é",
                                          "x\"y", "p,q", "l\nm", " s", "\\"};
  nlohmann::json texts = nlohmann::json::array();
  std::vector<std::string> ours;
  for (int t = 0; t < 60; ++t) {
    std::string text;
    const int rows = 1 + static_cast<int>(rng() % 5);
    for (int r = 0; r < rows; ++r) {
      const int cols = 1 + static_cast<int>(rng() % 4);
      std::vector<std::string> rec;
      for (int c = 0; c < cols; ++c) rec.push_back(atoms[rng() % atoms.size()]);
      if (cols == 1 && rec[0].empty()) rec[0] = "z";  // an empty line is no record
      Writer w(text);
      // Drawn anew for each row, so one text can mix fully quoted rows with sparingly quoted ones.
      w.AlwaysQuote = rng() % 3 == 0;
      ASSERT_TRUE(w.Write(rec));
    }
    texts.push_back(text);
    nlohmann::json recs = nlohmann::json::array();
    // The view points into the string held by the array, which does not grow again until this
    // reader is gone.
    Reader rd{std::string_view(texts.back().get_ref<const std::string&>())};
    rd.FieldsPerRecord = -1;
    Reader::Result res;
    for (rd.Read(res); !res.eof; rd.Read(res)) {
      ASSERT_TRUE(res.ok()) << res.errorText();
      nlohmann::json rec = nlohmann::json::array();
      for (auto f : res.fields) rec.push_back(std::string(f));
      recs.push_back(rec);
    }
    ours.push_back(recs.dump());
  }
  // The filter "if r" drops the empty rows Python gives for blank lines, which the reader skips.
  // Each text yields one output line, since json.dumps escapes line feeds inside strings.
  const char* script =
      "import csv, io, json, sys\n"
      "for t in json.load(sys.stdin):\n"
      "    rows = [r for r in csv.reader(io.StringIO(t, newline=''), strict=False) if r]\n"
      "    print(json.dumps(rows, ensure_ascii=False, separators=(',', ':')))\n";
  auto res = kvtest::run({"python3", "-c", script}, texts.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 0) << res->err;
  std::vector<std::string> theirs;
  std::string_view out = res->out;
  while (!out.empty()) {
    // print ends each line with a line feed, the last one too, so one is found on each pass.
    const std::size_t nl = out.find('\n');
    theirs.emplace_back(out.substr(0, nl));
    out.remove_prefix(nl + 1);
  }
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Parsed values are compared, as the two JSON writers may spell the same string differently.
    EXPECT_EQ(nlohmann::json::parse(theirs[i]), nlohmann::json::parse(ours[i])) << texts[i].dump();
  }
}

}  // namespace
}  // namespace kelv::csvparser
