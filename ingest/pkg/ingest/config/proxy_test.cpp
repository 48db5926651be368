#include "ingest/pkg/ingest/config/proxy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest {
namespace {

using testing::LogCapture;

using kvtest::slurp;

TEST(ProxyUrl, Validation) {
  struct Row {
    std::string url;
    bool ok;
  };
  const Row rows[] = {
      {"", false},
      {"http://proxy:3128", true},
      {"10.0.0.1:3128", false},    // starts with a digit, not a path
      {"proxy.local:3128", true},  // a scheme with an opaque part
      {"/abs", true},
      {"/a path with blanks", true},
      {"http://[::1]:3128", true},
      {"http://[::1:3128", false},
      {"http://h:x1", false},
      {"http://h:", true},
      {"http://h/%zz", false},
      {"http://h/%4a", true},
      {"http://h/%4", false},
      {"http://u:p@h:1", true},
      {"http://u:p%41@h:1", true},
      {"http://a b:1", false},
      {"http://h:1/\x01", false},
      {"http://h:1/\x7f", false},
      {":3128", false},
      {"http://h:1?x=%zz", true},  // the query is not looked at
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ValidateProxyUrl(r.url).has_value(), r.ok) << r.url;
  }
}

TEST(ProxyUrl, RefusalNeverQuotesTheText) {
  auto r = ValidateProxyUrl("http://user:secret@h:x1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProxyConfigLocation(dir.path, "proxy.config"); }
  void TearDown() override {
    SetProxyConfigLocation(dir.path, "proxy.config");
    (void)LoadProxyConfig();  // leaves the proxy empty: the directory is gone next
  }
  std::string file() const { return dir.path + "/proxy.config"; }
  kvtest::TempDir dir{"kv-proxy"};
};

TEST_F(ProxyTest, SetPersistsAndMasksTheLog) {
  LogCapture log;
  ASSERT_TRUE(SetIngestProxy("http://user:pw&x@proxy:3128", true));
  EXPECT_EQ(GetIngestProxy(), "http://user:pw&x@proxy:3128");
  EXPECT_EQ(slurp(file()), R"({"url":"http://user:pw\u0026x@proxy:3128"})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.has("the new proxy is http://*****@proxy:3128"));
  EXPECT_FALSE(log.has("pw"));

  // A refused text changes neither the proxy in force nor the file; so does one that passes as
  // a request target but that the connections could not use.
  for (std::string bad : {"", "10.0.0.1:3128", "http://h:x1", "/abs", "http:127.0.0.1:3128",
                          "ftp://proxy:21", "pw@h:99999"}) {
    auto r = SetIngestProxy(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(GetIngestProxy(), "http://user:pw&x@proxy:3128");
    EXPECT_EQ(slurp(file()), R"({"url":"http://user:pw\u0026x@proxy:3128"})");
  }
  EXPECT_TRUE(log.has("Could not accept the new proxy url"));

  // The stored text returns after a restart.
  ASSERT_TRUE(LoadProxyConfig());
  EXPECT_EQ(GetIngestProxy(), "http://user:pw&x@proxy:3128");

  // What people type: a host and port, with or without user information, is an http proxy.
  for (std::string typed : {"proxy.example:3128", "user:pw@proxy.example:3128"}) {
    ASSERT_TRUE(SetIngestProxy(typed, false)) << typed;
    EXPECT_EQ(GetIngestProxy(), typed);
  }
  EXPECT_FALSE(log.has("pw"));

  // Without persist the file stays.
  ASSERT_TRUE(SetIngestProxy("http://other:1", false));
  EXPECT_EQ(GetIngestProxy(), "http://other:1");
  EXPECT_EQ(slurp(file()), R"({"url":"http://user:pw\u0026x@proxy:3128"})");
}

TEST_F(ProxyTest, FailedWriteKeepsTheOldValue) {
  LogCapture log;
  ASSERT_TRUE(SetIngestProxy("http://old:1", false));
  SetProxyConfigLocation(dir.path + "/missing", "proxy.config");
  auto r = SetIngestProxy("http://new:1", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ENOENT);
  EXPECT_EQ(GetIngestProxy(), "http://old:1");
  EXPECT_TRUE(log.has("Could not save proxy settings: "));
}

TEST_F(ProxyTest, LoadTable) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string proxy;                   // in force afterwards
    std::string debug;                   // a Debug line that must be there
  };
  const Row rows[] = {
      {"good", R"({"url":"http://p:8080","other":"x"})", "http://p:8080",
       "the new proxy is http://p:8080"},
      {"a number", R"({"url":5})", "", "Could not parse "},
      {"another member not a text", R"({"url":"x:1","n":5})", "", "Could not parse "},
      {"no url", R"({})", "", "could not get the url in the config file"},
      {"not JSON", "garbage{", "", "Could not parse "},
      {"an array", R"(["url"])", "", "Could not parse "},
      {"missing", std::nullopt, "", "Could not access " + file()},
      {"a stored text that is refused now", R"({"url":"10.0.0.1:3128"})", "", "Could not accept"},
      {"a FIFO", std::nullopt, "", "Could not access " + file()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    ASSERT_TRUE(SetIngestProxy("http://before:1", false));
    std::filesystem::remove(file());
    if (r.content) dir.file("proxy.config", *r.content);
    if (std::string_view(r.name) == "a FIFO") {
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    }
    auto loaded = LoadProxyConfig();
    EXPECT_EQ(loaded.has_value(), !r.proxy.empty());
    EXPECT_EQ(GetIngestProxy(), r.proxy);
    EXPECT_TRUE(log.has(r.debug)) << log.text();
  }
}

TEST(Redact, ProxyAndErrors) {
  EXPECT_EQ(RedactProxy("http://u:p@h:3128"), "http://*****@h:3128");
  EXPECT_EQ(RedactProxy("u:p@h:3128"), "*****@h:3128");
  EXPECT_EQ(RedactProxy("http:u:p@h:1"), "http:*****@h:1");
  EXPECT_EQ(ProxySecret("http:u:p@h:1"), "u:p");
  EXPECT_EQ(RedactProxy("http://a@b@h:3128/x@y"), "http://*****@h:3128/x@y");
  EXPECT_EQ(RedactProxy("http://h:3128/x@y"), "http://h:3128/x@y");
  EXPECT_EQ(RedactProxy("/abs@x"), "/abs@x");
  EXPECT_EQ(RedactProxy("proxy.local:3128"), "proxy.local:3128");

  EXPECT_EQ(ScrubSecrets(R"(PUT "https://a.blob/c/k?sv=1&sig=abc" failed: 403)"),
            R"(PUT "https://a.blob/c/k?*****" failed: 403)");
  EXPECT_EQ(ScrubSecrets("is it? yes"), "is it? yes");
  EXPECT_EQ(ScrubSecrets("token tok123 refused, key KEY", {"tok123", "KEY", ""}),
            "token ***** refused, key *****");
}

TEST(CompactJson, SortedEscapedAndUtf8Checked) {
  nlohmann::json m = {{"type", "t<>&"}, {"params", {{"b", 1}, {"a", "x"}}}};
  EXPECT_EQ(CompactJson(m).value(), R"({"params":{"a":"x","b":1},"type":"t\u003c\u003e\u0026"})");
  nlohmann::ordered_json o = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(CompactJson(o).value(), R"({"b":1,"a":2})");
  EXPECT_FALSE(CompactJson(nlohmann::json{{"k", "\xff"}}));
}

TEST(BindRecord, CaseInsensitiveTable) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
    std::string id, url;
    std::int64_t timeout;
  };
  const Row rows[] = {
      {"exact", R"({"id":"a","url":"u","timeout":5})", true, "a", "u", 5},
      {"case", R"({"ID":"a","URL":"u","TimeOut":-5})", true, "a", "u", -5},
      {"two keys for one field: the greater in byte order wins", R"({"id":"lower","ID":"upper"})",
       true, "lower", "", 0},
      {"unknown keys ignored", R"({"other":1,"id":"a"})", true, "a", "", 0},
      {"null leaves the field", R"({"id":null})", true, "", "", 0},
      {"a number for a text", R"({"id":5})", false, "", "", 0},
      {"an object for a text", R"({"id":{}})", false, "", "", 0},
      {"a fraction for an integer", R"({"timeout":1.5})", false, "", "", 0},
      {"a text for an integer", R"({"timeout":"1"})", false, "", "", 0},
      {"too large", R"({"timeout":9223372036854775808})", false, "", "", 0},
      {"not an object", R"([1])", false, "", "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string id, url;
    std::int64_t timeout = 0;
    auto bound = BindRecord(nlohmann::json::parse(r.json),
                            {{"id", &id}, {"url", &url}, {"timeout", &timeout}});
    EXPECT_EQ(bound.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(url, r.url);
    EXPECT_EQ(timeout, r.timeout);
  }
}

}  // namespace
}  // namespace kelv::ingest
