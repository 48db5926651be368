#include "libs/kelv/client/s3/sigv4.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "libs/kelv/client/http/http.hpp"
#include "libs/kelv/client/s3/s3_client.hpp"
#include "testing/subprocess.hpp"

namespace kelv::client::s3 {
namespace {

using nlohmann::json;

std::chrono::system_clock::time_point at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

// The published examples of header-signed S3 requests (examplebucket, 24 May 2013).
TEST(SigV4, PublishedExamples) {
  struct Case {
    const char* what;
    SignInput in;
    const char* signature;
  } cases[] = {
      {"GET object with range",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"Range", "bytes=0-9"}},
        std::string(kEmptySha256),
        at(2013, 5, 24)},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        "examplebucket.s3.amazonaws.com",
        "/test%24file.text",
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        Sha256Hex("Welcome to Amazon S3."),
        at(2013, 5, 24)},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"lifecycle", ""}},
        {},
        std::string(kEmptySha256),
        at(2013, 5, 24)},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {},
        std::string(kEmptySha256),
        at(2013, 5, 24)},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const Signature s = Sign(kExample, c.in);
    EXPECT_EQ(s.signature, c.signature) << c.what << "\n" << s.canonicalRequest;
    EXPECT_EQ(s.amzDate, "20130524T000000Z");
  }
  const Signature list = Sign(kExample, cases[3].in);
  EXPECT_EQ(list.query, "max-keys=2&prefix=J");
  EXPECT_EQ(list.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

// The same requests signed by botocore's S3 signer and by ours, at one fixed instant.
TEST(SigV4, SameAsBotocore) {
  struct Case {
    std::string method, bucket, key;
    std::vector<std::pair<std::string, std::string>> params, headers;
    std::optional<std::string> body;  // nullopt: UNSIGNED-PAYLOAD
    std::string token;
  };
  const std::string xml = "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object></Delete>";
  std::vector<Case> cases = {
      {"POST",
       "b",
       "k.csv",
       {{"select", ""}, {"select-type", "2"}},
       {{"Content-Type", "application/xml"}},
       xml,
       ""},
      {"GET",
       "b",
       "",
       {{"list-type", "2"},
        {"prefix", "a b/c+d"},
        {"delimiter", "/"},
        {"continuation-token", "1/2=="},
        {"encoding-type", "url"}},
       {},
       "",
       ""},
      {"POST",
       "b",
       "",
       {{"delete", ""}},
       {{"Content-MD5", Md5Base64(xml)}, {"Content-Type", "application/xml"}},
       xml,
       ""},
      {"PUT",
       "b",
       "open",
       {},
       {{"Content-Type", "text/csv"},
        {"x-amz-meta-stoptime", ""},
        {"x-amz-meta-Track_channel", "  left  and   right "}},
       std::nullopt,
       ""},
      {"HEAD", "b", "k", {}, {}, "", "FQoGZXIvYXdzEBYaD/token+with=chars"},
      {"PUT",
       "b",
       "body",
       {},
       {{"Content-Type", "application/octet-stream"}},
       std::string("payload"),
       ""},
  };
  for (const char* key :
       {" ", "+", "!", "*", "'", "()", "~", "%", "\xc3\xa4", "a/../x", "a//b", "x/./y"}) {
    cases.push_back({"GET", "bucket", key, {}, {}, "", ""});
  }
  json in = json::array();
  const auto when = at(2024, 2, 29, 23, 59, 58);
  for (const auto& c : cases) {
    json j = {{"method", c.method},      {"host", "127.0.0.1:9000"},
              {"bucket", c.bucket},      {"key", c.key},
              {"params", c.params},      {"headers", c.headers},
              {"access", "AKIDEXAMPLE"}, {"secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
              {"token", c.token},        {"timestamp", "20240229T235958Z"}};
    if (c.body)
      j["body"] = *c.body;
    else
      j["unsigned"] = true;
    in.push_back(j);
  }
  auto run = kvtest::run(
      {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/s3/sigv4_oracle.py"},
      in.dump());
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->status, 0) << run->err;
  const json want = json::parse(run->out);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string path = "/" + c.bucket;
    if (!c.key.empty()) path += "/" + http::UriEncode(c.key, true);
    EXPECT_EQ(path, want[i]["path"]) << c.key;
    const Signature s =
        Sign(Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token},
             SignInput{c.method, "127.0.0.1:9000", path, c.params, c.headers,
                       c.body ? Sha256Hex(*c.body) : std::string(kUnsignedPayload), when});
    EXPECT_EQ(s.canonicalRequest, want[i]["canonicalRequest"]) << "case " << i << " key " << c.key;
    EXPECT_EQ(s.stringToSign, want[i]["stringToSign"]) << "case " << i;
    EXPECT_EQ(s.authorization, want[i]["authorization"]) << "case " << i;
  }
}

TEST(SigV4, QueryIsEncodedOnceAndSortedByEncodedName) {
  EXPECT_EQ(CanonicalQuery({{"prefix", "a/b c"}, {"delimiter", "/"}, {"delete", ""}}),
            "delete=&delimiter=%2F&prefix=a%2Fb%20c");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"A", "x"}}), "A=x&a=y&a=z&b=2");
  EXPECT_EQ(Md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Sha256Hex(""), kEmptySha256);
}

}  // namespace
}  // namespace kelv::client::s3
