// The query engine end to end: objects written by Put, queried by SqlQuery, and the driver
// itself over counting streams; results checked against sqlite3 on well-formed CSV.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "libs/kelv/client/fs/fault_fs_testing.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"
#include "libs/kelv/client/fs/fs_select.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::fs {
namespace {

std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  // A directory that does not open counts as 0. While /proc/self/fd is read, the descriptor opened
  // here is listed too; it adds one to each such count, so comparing two counts still works.
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The query's detached task ends right after it closes the queue; wait a bounded while for it.
std::size_t settledThreads(std::size_t want) {
  std::size_t n = countEntries("/proc/self/task");
  // At most 200 waits of 10 ms, about two seconds. The last count is returned even when it never
  // reached want, so the caller's comparison fails with the real number.
  for (int i = 0; i < 200 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = countEntries("/proc/self/task");
  }
  return n;
}

// Rows as "a|b", and a last "error: ..." when the query ended with one.
std::vector<std::string> drain(const ChannelPtr<SelectResult>& ch) {
  std::vector<std::string> out;
  // Reads on after an error until the queue closes, so a row that came behind an error would show
  // up in the result and fail the comparison.
  while (auto r = ch->recv()) {
    if (r->Err) {
      EXPECT_TRUE(r->Record.empty());
      out.push_back("error: " + r->Err->text());
      continue;
    }
    std::string s;
    for (std::size_t i = 0; i < r->Record.size(); ++i) s += (i ? "|" : "") + r->Record[i];
    out.push_back(s);
  }
  return out;
}

// A bucket "b" in a temporary directory, reached through a client whose file system can be told to
// fail. dir is declared first and so destroyed last, after the client and the fault layer that
// work inside it.
struct Store {
  kvtest::TempDir dir{"kv-sql"};
  std::shared_ptr<FaultFs> faults = std::make_shared<FaultFs>(OsFileSystem());
  std::shared_ptr<FsClient> client;
  Context ctx;
  Store() {
    client = *NewFsClientOn(faults, dir.path, false);
    EXPECT_TRUE(client->CreateBucket(ctx, "b"));
  }
  void put(const std::string& key, const std::string& data) {
    StringReader r(data);
    // A failed ASSERT leaves put but not the test that called it, which then goes on without the
    // object.
    ASSERT_TRUE(client->Put(ctx, "b", key, static_cast<std::int64_t>(data.size()), &r, nullptr));
  }
  std::vector<std::string> query(const std::string& key, const std::vector<std::string>& conds) {
    auto ch = client->SqlQuery(ctx, "b", key, conds);
    // "refused" marks a query turned down before it has a queue, and "error" one that failed while
    // running, so the cases also pin when a failure is noticed.
    if (!ch) return {"refused: " + ch.error().text()};
    return drain(*ch);
  }
};

TEST(SqlQuery, ConditionsOverStoredObjects) {
  Store s;
  // The comment and the blank line give no rows. In the last row the quoted comma belongs to the
  // field, and the doubled quote stands for one, so the fields are d,e and 4 and q".
  s.put("rows", "a,1,x\nb,2,y\n# comment\n\nc,3,x\n\"d,e\",4,\"q\"\"\"\n");
  s.put("empty", "");
  s.put("late", "1\n2\nx\n4\n");
  struct Case {
    const char* key;
    std::vector<std::string> conds;
    std::vector<std::string> want;
  };
  // Each condition is parsed by itself and the results are joined with AND. Without that grouping,
  // the third case would read as a OR (b AND c) and return a|1|x as well. "1=1) OR (1=1" would be
  // valid if pasted between parentheses, yet it is refused at its own column 4. In "late" the rows
  // ahead of the bad number are delivered before the error.
  const std::vector<Case> cases = {
      {"rows", {}, {"a|1|x", "b|2|y", "c|3|x", "d,e|4|q\""}},
      {"rows", {"_3 = 'x'"}, {"a|1|x", "c|3|x"}},
      {"rows", {"_1 = 'a' OR _2 = 2", "_3 = 'y'"}, {"b|2|y"}},  // (a OR b) AND c
      {"rows", {"_1 = 'a' OR _2 = 2", "_3 = 'x'"}, {"a|1|x"}},
      {"rows", {"_1 IN ('a', 'c')", "_2 > 1"}, {"c|3|x"}},
      {"rows", {"_2 BETWEEN 2 AND 3", "_1 LIKE '%'"}, {"b|2|y", "c|3|x"}},
      {"rows", {"_1 IN ('x') AND _2 = 'y'"}, {}},
      {"rows",
       {"x=1 LIMIT 1"},
       {"refused: 1:5: unexpected token \"LIMIT\" (expected end of statement)"}},
      {"rows",
       {"1=1) OR (1=1"},
       {"refused: 1:4: unexpected token \")\" (expected end of statement)"}},
      {"rows", {"(_1 = 'a'"}, {"refused: 1:10: unexpected end of input (expected \")\")"}},
      {"rows", {"1=1 OR 1=1", "_1 = 'zz'"}, {}},  // an OR stays inside its own condition
      {"rows", {"_9 = 1"}, {"error: column _9 not found"}},
      {"rows", {"s._1 = 'a'"}, {"refused: Where clause error: A provided keypath is invalid"}},
      {"rows",
       {"_1 LIKE 'a' ESCAPE 'ab'"},
       {"error: Invalid argument given to the LIKE clause in the SQL expression."}},
      {"rows", {"CAST(_1 AS INT) = 1"}, {"error: Error casting: could not parse as int"}},
      {"late", {"_1 > 0"}, {"1", "2", "error: Could not convert \"x\" to a number"}},
      {"empty", {"_1 = 'a'"}, {}},
  };
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.conds));
    EXPECT_EQ(s.query(c.key, c.conds), c.want);
    // The threads are awaited before the descriptors are counted, since a task that is still
    // ending may hold the object's file open.
    EXPECT_EQ(settledThreads(threads), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  }
}

// One quote left open does not take the rest of the object into one field: the query ends with
// the record's line and the limit of a record's length.
TEST(SqlQuery, ARecordOverTheLimitEndsTheQueryNamingItsLine) {
  Store s;
  std::string rest;
  // 3 MiB of short rows without a quote, three times the record limit. After the open quote in the
  // first object nothing closes the field, so it outgrows the limit.
  for (int i = 0; rest.size() < (std::size_t{3} << 20); ++i)
    rest += "r" + std::to_string(i) + ",x\n";
  s.put("open", "a,\"b\n" + rest);
  s.put("closed", "a,\"b\"\n" + rest);
  EXPECT_EQ(
      s.query("open", {}),
      std::vector<std::string>{"error: record on line 1: longer than the limit of 1048576 bytes"});
  // The control case differs by the closing quote alone and must return every row: the first one
  // and one for each line break in rest.
  EXPECT_EQ(s.query("closed", {}).size(), 1 + std::count(rest.begin(), rest.end(), '\n'));
}

TEST(SqlQuery, ReadFailureMidStreamArrivesLastAndClosesTheFile) {
  Store s;
  std::string data;
  for (int i = 0; i < 40000; ++i) data += std::to_string(i) + ",row\n";
  s.put("big", data);
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  // The failure must come after some data has been read, because the checks below want rows ahead
  // of the error, starting with the first row of the object.
  s.faults->fail(FaultFs::Op::Read, "big", EIO, 3);
  auto got = s.query("big", {"_2 = 'row'"});
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("error: "), std::string::npos);
  EXPECT_NE(got.back().find("Input/output error"), std::string::npos) << got.back();
  EXPECT_GT(got.size(), 1u);
  EXPECT_EQ(got[0], "0|row");
  s.faults->clear();
  // The reader threads close the file as they end, which may be just after the error arrives.
  EXPECT_EQ(settledThreads(threads), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  // Asks for the last row, so the whole object must be readable again once the fault is cleared.
  EXPECT_EQ(s.query("big", {"_1 = 39999"}), std::vector<std::string>{"39999|row"});
}

TEST(SqlQuery, AConsumerThatStopsEarlyEndsTheQuery) {
  Store s;
  std::string data;
  // Far more rows than the ten taken below, so the query still has work to do when it is
  // cancelled.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i) + ",row\n";
  s.put("big", data);
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (int round = 0; round < 3; ++round) {
    auto ch = s.client->SqlQuery(s.ctx, "b", "big", {});
    ASSERT_TRUE(ch);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*ch)->recv());
    (*ch)->cancel();
    // ch is still held here, so the cancel alone has to end the tasks, not the release of the
    // queue.
    EXPECT_EQ(settledThreads(threads), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  }
}

// The store's own files are read by the query's tasks at offsets (the fault-injecting layer
// above hides their descriptors, so the queries there read the stream): both give the same rows
// and errors, over objects of many blocks with quoted line breaks and a late bad number.
TEST(SqlQuery, StoredFilesReadAtOffsetsGiveTheStreamsResults) {
  Store s;
  // A second client over the same directory, without the fault layer, so both clients read the
  // very same files.
  auto direct = NewFsClientOn(OsFileSystem(), s.dir.path, false);
  ASSERT_TRUE(direct);
  std::mt19937 rng(9);
  std::string data;
  for (int i = 0; data.size() < 3'000'000; ++i) {
    data += std::to_string(i) + ",name" + std::to_string(rng() % 50) + ",";
    // About one row in 100 has x in its third field, and about one in 300 ends in a field with a
    // line break, a comma and doubled quotes. Such a field can fall across the border of two
    // blocks, where a line break does not end the record.
    data += rng() % 100 == 0 ? "x" : "v" + std::to_string(rng() % 9);
    data += rng() % 300 == 0 ? ",\"two\nlines, \"\"quoted\"\"\"\n"
                             : "," + std::to_string(rng() % 999) + "\n";
  }
  s.put("big", data);
  // The added row has x in both the first and the third field, so both queries on "late" fail on
  // it. The rows behind it must not appear, even if another task has already parsed them.
  s.put("late", data + "x,name1,x,7\n" + data.substr(0, 400'000));
  const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
      {"big", {}},
      {"big", {"_3 = 'x'"}},
      {"big", {"_3 = 'x'", "_2 != 'name7'"}},
      {"big", {"_2 LIKE 'name1%'", "CAST(_4 AS INT) > 500"}},
      {"big", {"_4 = 'two\nlines, \"quoted\"'"}},
      {"late", {"_1 >= 0"}},
      {"late", {"_3 = 'x'", "_1 > 10"}},
  };
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (const auto& [key, conds] : queries) {
    SCOPED_TRACE(key + " " + ::testing::PrintToString(conds));
    auto ch = (*direct)->SqlQuery(s.ctx, "b", key, conds);
    ASSERT_TRUE(ch);
    const auto got = drain(*ch);
    EXPECT_EQ(got, s.query(key, conds));
    // Guards against two empty results that agree and prove nothing.
    EXPECT_GT(got.size(), 10u);
    EXPECT_EQ(settledThreads(threads), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  }
  for (int round = 0; round < 3; ++round) {
    auto ch = (*direct)->SqlQuery(s.ctx, "b", "big", {});
    ASSERT_TRUE(ch);
    // Stops after 10, 20010 and 40010 rows, so the cancel meets the tasks at different depths of
    // the object.
    for (int i = 0; i < 10 + round * 20000; ++i) ASSERT_TRUE((*ch)->recv());
    (*ch)->cancel();
    EXPECT_EQ(settledThreads(threads), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  }
}

// A stream that counts what is read from it.
class CountingStream final : public ReadCloser {
 public:
  explicit CountingStream(std::string t) : text(std::move(t)) {}
  base::Result<std::size_t> Read(std::span<char> b) override {
    // At the end of the text this is 0, which tells the reader that the stream is over.
    const std::size_t n = std::min(b.size(), text.size() - pos);
    std::copy_n(text.data() + pos, n, b.data());
    pos += n;
    *read += n;
    return n;
  }
  base::Result<void> Close() override {
    *closed = true;
    return {};
  }
  std::string text;
  std::size_t pos = 0;
  // Shared, so that a test can still look at the count and the closed flag after the stream itself
  // has been handed over and destroyed.
  std::shared_ptr<std::size_t> read = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
};

// Takes a statement through the calls in the order the driver needs: New, Open, Evaluate until the
// queue closes, Close. The prefix of an error tells the stage: "refused" for New, "open" for Open,
// "error" for a failure among the rows. readOut is written on a full run and left as it was when
// New or Open fails.
std::vector<std::string> runSelect(const std::string& q, const std::string& data,
                                   std::size_t* readOut = nullptr) {
  auto sel = FsSelect::New(q);
  if (!sel)
    return {std::string("refused: ") + std::string(sql::ErrorCode(sel.error())) + ": " +
            sel.error().text()};
  auto stream = std::make_unique<CountingStream>(data);
  // Both are copied before the stream is moved into Open, after which the pointer here is empty.
  auto read = stream->read;
  auto closed = stream->closed;
  if (auto r = (*sel)->Open(std::move(stream), 2); !r) {
    // A failed Open has taken the stream over and must close it, because this path makes no call
    // to Close.
    EXPECT_TRUE(*closed);
    return {"open: " + r.error().text()};
  }
  auto rows = drain((*sel)->Evaluate());
  EXPECT_FALSE(*closed);  // the task never closes the stream
  EXPECT_TRUE((*sel)->Close());
  EXPECT_TRUE(*closed);
  if (readOut) *readOut = *read;
  return rows;
}

TEST(FsSelect, DriverCases) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "m," + std::to_string(i) + "\n";
  struct Case {
    std::string q, data;
    std::vector<std::string> want;
  };
  // Some errors need a row to show: the unsupported path fails on one row but not on an empty
  // object. Dividing by 2 - _2 fails at the third row, so two rows come first and the fourth never
  // arrives. The sum of 0 to 99999 is 4999950000, printed in the float form as 4.99995e+09. An
  // aggregate over no rows still gives one row, with a count of 0 and an empty average, unless
  // LIMIT 0 removes it.
  const std::vector<Case> cases = {
      {"select * from s3object where _2 = 'x'", "a,x\nb,y\n", {"a|x"}},
      {"SELECT _2, _1 AS first, _1 + 1 FROM s3object", "5,7\n", {"7|5|6"}},
      {"SELECT s._1 FROM s3object s", "5,7\n", {"5"}},
      {"SELECT s['a'] FROM s3object s", "5,7\n", {"error: column s['a'] not found"}},
      {"SELECT * FROM s3object LIMIT 2", many, {"m|0", "m|1"}},
      {"SELECT * FROM s3object LIMIT 0", many, {}},
      {"SELECT * FROM s3object WHERE _2 < 2 OR _2 / (2 - _2) = 0",
       "a,0\nb,1\nc,2\nd,3\n",
       {"a|0", "b|1", "error: cannot divide by 0"}},
      {"SELECT * FROM s3object[*].a", "x\n", {"error: Data source: path not supported"}},
      {"SELECT * FROM s3object[*].a", "", {}},
      {"SELECT * FROM s3object[*]", "x\n", {"x"}},
      {"SELECT * FROM s3object WHERE _1",
       "true\n",
       {"error: WHERE expression did not return bool"}},
      {"SELECT * FROM s3object", "#x,y\nz\n", {"z"}},
      // A first block without a record: the columns are named by the first row after it.
      {"select * from s3object where _2 = 'x'",
       "#" + std::string(140000, 'c') + "\na,x\nb,y\n",
       {"a|x"}},
      {"SELECT COUNT(*), SUM(_2), MAX(_2) FROM s3object WHERE _1 = 'm'",
       many,
       {"100000|4.99995e+09|99999"}},
      {"SELECT COUNT(*) FROM s3object LIMIT 0", many, {}},
      {"SELECT COUNT(*), AVG(_1) FROM s3object", "", {"0|"}},
      {"SELECT * FROM t",
       "",
       {"refused: BadTableName: The table name is not supported: table name must be `s3object`"}},
      {"SELECT * FROM s3object", "ok\n\xff\n", {"open: UTF-8 encoding is required."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(runSelect(c.q, c.data), c.want);
  }
  // A WHERE failure deep in the file, tested on the parser tasks: every row before it, in order,
  // then the error, then nothing.
  std::string bad;
  for (int i = 0; i < 100000; ++i) bad += i == 60000 ? "m,x\n" : "m," + std::to_string(i) + "\n";
  auto got = runSelect("SELECT _2 FROM s3object WHERE _2 >= 0", bad);
  // Rows 0 to 59999 and then the error. Nothing may follow, although 39999 good rows lie behind
  // the bad one.
  ASSERT_EQ(got.size(), 60001u);
  // Rows must keep the order of the object even though several tasks test them.
  for (int i = 0; i < 60000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(got.back(), "error: Could not convert \"x\" to a number");
  // LIMIT stops reading: only the first blocks and what the queues hold are read.
  std::string huge;
  // About 6.5 MB, so that the blocks read ahead are a small part of it.
  for (int i = 0; i < 600000; ++i) huge += "row," + std::to_string(i) + "\n";
  std::size_t read = 0;
  EXPECT_EQ(runSelect("SELECT _2 FROM s3object LIMIT 1", huge, &read),
            std::vector<std::string>{"0"});
  // Half is a loose bound: how far the reader gets before the limit stops it depends on timing.
  EXPECT_LT(read, huge.size() / 2);
  EXPECT_EQ(runSelect("SELECT _2 FROM s3object LIMIT 0", huge, &read), std::vector<std::string>{});
}

// sqlite3 reads the same CSV and runs the same conditions; both must give the same rows.
TEST(FsSelect, AgreesWithSqlite) {
  // The comparison needs the sqlite3 program, and the test is skipped where it cannot be run.
  if (!kvtest::run({"sqlite3", "-version"})) GTEST_SKIP() << "no sqlite3";
  kvtest::TempDir dir("kv-sqlite");
  std::mt19937 rng(11);
  // The words differ in case, share beginnings, are empty or contain the LIKE wildcards
  // themselves. None has a comma, a quote or the | that separates fields in the output, so neither
  // side needs quoting.
  const std::vector<std::string> words = {"apple", "Apple",     "banana", "cherry", "b",
                                          "",      "apple pie", "zeta",   "a_b",    "x%y"};
  std::string csv;
  for (int i = 0; i < 400; ++i) {
    // From -1000 to 1000. The cast to a signed type comes before the subtraction, which would
    // otherwise be done unsigned.
    const long long n = static_cast<long long>(rng() % 2001) - 1000;
    const long long m = static_cast<long long>(rng() % 19) - 9;
    // A zero becomes 3, so the conditions that divide by _3 or take a remainder meet no division
    // by zero, which the two engines treat differently.
    csv += std::to_string(i) + "," + std::to_string(n) + "," + std::to_string(m == 0 ? 3 : m) +
           "," + words[rng() % words.size()] + "," +
           (rng() % 2
                ? "2021-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 9) + "T"
                : "2020-12-31T") +
           "\n";
  }
  const std::string path = dir.file("data.csv", csv);
  const std::vector<std::string> conds = {
      "_2 > 100",
      "_2 <= -5 AND _3 > 0",
      "_2 / _3 = 7",
      "_2 % _3 = 1",
      "_2 * _3 - 7 < 0",
      "_4 = 'apple'",
      "_4 < 'b'",
      "_4 >= 'apple' AND _4 < 'b'",
      "_4 LIKE 'a%'",
      "_4 LIKE '%e'",
      "_4 LIKE '_'",
      "_4 LIKE 'a_b'",
      "_4 NOT LIKE '%an%'",
      "_2 BETWEEN -10 AND 10",
      "_2 NOT BETWEEN -990 AND 990",
      "_2 IN (1, 2, 3, -1, 500)",
      "NOT (_4 IN ('apple', 'zeta'))",
      "_1 % 7 = 0 OR _2 < -900",
      "(_2 + 1) * 2 > 1000 OR _4 = ''",
      "LOWER(_4) = 'apple'",
      "UPPER(_4) = 'APPLE PIE'",
      "CHAR_LENGTH(_4) = 5",
      "SUBSTRING(_4, 2, 3) = 'ppl'",
      "SUBSTRING(_4 FROM 1 FOR 2) = 'ba'",
      "TRIM(BOTH 'a' FROM _4) = 'pple pie'",
      "TRIM(LEADING 'ab' FROM _4) = 'nana'",
      "CAST(_2 AS INT) + CAST(_3 AS INT) = 0",
      "COALESCE(NULLIF(_4, 'apple'), 'none') = 'none'",
      "DATE_ADD(DAY, 20, _5) > CAST('2021-04-01T' AS TIMESTAMP)",
      "DATE_ADD(MONTH, 1, '2021-01-31T') = CAST('2021-03-03T' AS TIMESTAMP) AND _1 < 3",
      "EXTRACT(MONTH FROM DATE_ADD(DAY, 20, _5)) = 4",
  };
  // sqlite's forms of what the dialects spell differently.
  auto toSqlite = [](std::string c) {
    auto rep = [&](const std::string& a, const std::string& b) {
      // The search goes on behind the inserted text, so a replacement that contained the searched
      // text could not loop for ever.
      for (std::size_t p = c.find(a); p != std::string::npos; p = c.find(a, p + b.size()))
        c.replace(p, a.size(), b);
    };
    rep("CHAR_LENGTH(", "LENGTH(");
    // Must come before the general SUBSTRING rule, which would change the start of this text and
    // keep the whole from matching.
    rep("SUBSTRING(_4 FROM 1 FOR 2)", "SUBSTR(_4, 1, 2)");
    rep("SUBSTRING(", "SUBSTR(");
    rep("TRIM(BOTH 'a' FROM _4)", "TRIM(_4, 'a')");
    rep("TRIM(LEADING 'ab' FROM _4)", "LTRIM(_4, 'ab')");
    rep("CAST(_2 AS INT)", "CAST(_2 AS INTEGER)");
    rep("CAST(_3 AS INT)", "CAST(_3 AS INTEGER)");
    // sqlite has no timestamp type, so the first ten characters are taken as a date and compared
    // as text; for YYYY-MM-DD that is also the order in time.
    rep("DATE_ADD(DAY, 20, _5) > CAST('2021-04-01T' AS TIMESTAMP)",
        "date(substr(_5, 1, 10), '+20 days') > '2021-04-01'");
    // Both sides let 31 February run over into March: 31 less the 28 days of February 2021 gives
    // the 3rd.
    rep("DATE_ADD(MONTH, 1, '2021-01-31T') = CAST('2021-03-03T' AS TIMESTAMP)",
        "date('2021-01-31', '+1 month') = '2021-03-03'");
    rep("EXTRACT(MONTH FROM DATE_ADD(DAY, 20, _5)) = 4",
        "strftime('%m', date(substr(_5, 1, 10), '+20 days')) = '04'");
    return c;
  };
  std::string script =
      "PRAGMA case_sensitive_like = ON;\n"
      "CREATE TABLE t(_1 INTEGER, _2 INTEGER, _3 INTEGER, _4 TEXT, _5 TEXT);\n"
      ".mode csv\n.import " +
      path + " t\n.mode list\n.separator |\n";
  // A marker goes out ahead of each query, so a condition that selects nothing still has its own,
  // empty group. No row can look like it, since each row holds four separators.
  for (const auto& c : conds)
    script += "SELECT '=== ';\nSELECT * FROM t WHERE " + toSqlite(c) + ";\n";
  auto res = kvtest::run({"sqlite3", ":memory:"}, script);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 0) << res->err;
  std::vector<std::vector<std::string>> theirs;
  std::string_view out = res->out;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    const std::string line(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line == "=== ") {
      theirs.emplace_back();
    } else {
      // back() needs a group to exist, and the script prints a marker before the first query.
      theirs.back().push_back(line);
    }
  }
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(theirs.size(), conds.size());
  for (std::size_t i = 0; i < conds.size(); ++i) {
    SCOPED_TRACE(conds[i]);
    auto ours = runSelect("select * from s3object where " + conds[i], csv);
    EXPECT_EQ(ours, theirs[i]);
    // The first five conditions must select something; for the later ones an empty result on both
    // sides is accepted.
    EXPECT_FALSE(theirs[i].empty() && i < 5) << "a condition that selects nothing checks little";
  }
}

}  // namespace
}  // namespace kelv::client::fs
