// SqlQuery over HTTP against a stand-in of Query Blob Contents that answers with Avro containers
// built here (Azurite has no query engine).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/kelv/client/azure/azbs_client.hpp"
#include "libs/kelv/client/azure/query_testing.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::azure {
namespace {

using namespace testing;

using kvtest::slurp;

struct Outcome {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
};

TEST(AzureQuery, AnswersOfTheServiceBecomeRowsOrOneError) {
  kvtest::TempDir dir("kv-azquery");
  auto fake = kvtest::Child::spawn(
      {"python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/azure/query_fake.py", dir.path});
  ASSERT_TRUE(fake) << fake.error().text();
  auto line = fake->readLine(std::chrono::seconds(30));
  ASSERT_TRUE(line && line->starts_with("port ")) << (line ? *line : line.error().text());
  Settings s;
  s.accountName = "acct";
  s.accountKey = "c2VjcmV0LWtleQ==";
  s.serviceUrl = "http://127.0.0.1:" + line->substr(5) + "/acct/";
  auto client = NewAzureBSClient(std::move(s)).value();

  const std::string big = "x," + std::string(3000, 'y') + "\n";
  const std::string cut = BuildAnswer({{DataRec("a,b\n")}, {DataRec(big), EndRec()}});
  struct Case {
    const char* name;
    std::string answer;
    int status = 200;
    Outcome want;
    std::string queryError;  // SqlQuery fails with a text starting so
  } cases[] = {
      {"rows over blocks, split records, CR LF",
       BuildAnswer({{ProgressRec(), DataRec("a,b\r\n1,")},
                    {DataRec("2\r\n\"q,\"\"x\"\"\",\"y\r\nz\"\r\n")},
                    {ProgressRec(), EndRec()}}),
       200,
       {{{"a", "b"}, {"1", "2"}, {"q,\"x\"", "y\nz"}}, {}},
       ""},
      {"deflate codec",
       BuildAnswer({{DataRec("1,2\n")}, {DataRec("3,4\n"), EndRec()}}, "deflate"),
       200,
       {{{"1", "2"}, {"3", "4"}}, {}},
       ""},
      {"no result data", BuildAnswer({{ProgressRec(), EndRec()}}), 200, {}, ""},
      {"a non-fatal error is passed over",
       BuildAnswer({{DataRec("1\n"), ErrorRec(false, "InvalidColumnOrdinal", "skipped"),
                     DataRec("2\n"), EndRec()}}),
       200,
       {{{"1"}, {"2"}}, {}},
       ""},
      {"a fatal error ends the answer",
       BuildAnswer(
           {{DataRec("1\n"), ErrorRec(true, "ParseError", "Unexpected token at row 2"), EndRec()}}),
       200,
       {{}, {"query failed: ParseError: Unexpected token at row 2"}},
       ""},
      {"cut inside a block",
       cut.substr(0, cut.size() - 1500),
       200,
       {{}, {"query answer cannot be read: "}},
       ""},
      {"stops at a block boundary",
       BuildAnswer({{DataRec("a\n")}, {DataRec("b\n")}}),
       200,
       {{}, {"query answer is cut short: it ends before its end record"}},
       ""},
      {"rows of different widths",
       BuildAnswer({{DataRec("a,b\n1,2\n3\n"), EndRec()}}),
       200,
       {{{"a", "b"}, {"1", "2"}}, {"query result: "}},
       ""},
      {"not avro",
       "<html>proxy says hello</html>",
       200,
       {},
       "query answer is not an avro container: "},
      {"service error",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InvalidQueryText</Code><Message>The "
       "query text is "
       "invalid.\nRequestId:1</Message></Error>",
       400,
       {},
       "QueryBlobContents: 400 InvalidQueryText: The query text is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.file("answer", c.answer);
    dir.file("status", std::to_string(c.status));
    auto q = client->SqlQuery(Context(), "box", "dir/data.csv", {"a = '1'", "b < 'x&y'"});
    const std::string req = slurp(dir.path + "/request");
    EXPECT_TRUE(req.starts_with("POST /acct/box/dir/data.csv?comp=query\n")) << req;
    EXPECT_NE(req.find("\ncontent-type: application/xml; charset=UTF-8\n"), std::string::npos)
        << req;
    EXPECT_NE(req.find("\nauthorization: SharedKey acct:"), std::string::npos) << req;
    EXPECT_TRUE(req.ends_with(
        "\n\n<QueryRequest><QueryType>SQL</QueryType><Expression>SELECT * FROM BlobStorage "
        "where a = '1' and b &lt; 'x&amp;y'</Expression></QueryRequest>"))
        << req;
    if (!c.queryError.empty()) {
      ASSERT_FALSE(q);
      EXPECT_TRUE(q.error().text().starts_with(c.queryError)) << q.error().text();
      continue;
    }
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ((*q)->capacity(), 1u);
    Outcome got;
    while (auto r = (*q)->recv()) {
      if (r->Err) {
        EXPECT_TRUE(r->Record.empty());
        got.errors.push_back(r->Err->text());
      } else {
        got.rows.push_back(r->Record);
      }
    }
    EXPECT_EQ(got.rows, c.want.rows);
    ASSERT_EQ(got.errors.size(), c.want.errors.size());
    for (std::size_t i = 0; i < got.errors.size(); ++i) {
      EXPECT_TRUE(got.errors[i].starts_with(c.want.errors[i])) << got.errors[i];
    }
  }
  StringMap stats;
  client->Statistics(stats, "");
  EXPECT_EQ(stats["Azbs.QueryBlobContents"], std::to_string(std::size(cases)));
}

}  // namespace
}  // namespace kelv::client::azure
