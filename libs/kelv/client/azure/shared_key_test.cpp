/*
 * Checks each step of signing by itself: the exact string to sign, the HMAC over such a text, the
 * base64 form of keys and the date header. The expected strings are spelled out in full, so a lost
 * newline or a changed order fails. The signature is compared with one that Python computes, so
 * the test needs python3 on the path.
 */
#include "libs/kelv/client/azure/shared_key.hpp"

#include <gtest/gtest.h>

#include "testing/subprocess.hpp"

using namespace std::string_literals;

namespace kelv::client::azure {
namespace {

TEST(SharedKey, StringToSignCoversHeadersPathAndQuery) {
  // The list is out of order and mixes cases on purpose: X-Ms-Meta-B must come out lowercased,
  // sorted after x-ms-meta-a1 and trimmed at the ends, with its inner double spaces kept. The
  // empty x-ms-meta-a1 still gets a line.
  const Headers put{{"x-ms-version", "2021-08-06"},
                    {"X-Ms-Meta-B", "  inner  runs kept \t"},
                    {"x-ms-date", "Tue, 15 Dec 2026 23:29:41 GMT"},
                    {"x-ms-blob-type", "BlockBlob"},
                    {"Content-Type", "text/plain"},
                    {"x-ms-meta-a1", ""},
                    {"Range", "bytes=0-9"}};
  const std::vector<std::pair<std::string, std::string>> noQuery;
  // Prefix checks that names are lowercased while values keep their text, and the two include
  // entries check that values are sorted before they are joined.
  const std::vector<std::pair<std::string, std::string>> query{{"restype", "container"},
                                                               {"comp", "list"},
                                                               {"Prefix", "a b+c/"},
                                                               {"include", "snapshots"},
                                                               {"include", "metadata"}};
  const Headers get{{"x-ms-version", "2021-08-06"}, {"x-ms-date", "D"}};
  // The first case passes an empty query list and the last a null one; neither adds anything after
  // the path. In the last case the empty path becomes a single slash, giving /acct/.
  struct Case {
    const char* name;
    SignedRequest req;
    std::string want;
  } cases[] = {
      {"put with body",
       {"PUT", "/acct/c/dir/a%20b", &noQuery, &put, 5},
       "PUT\n\n\n5\n\ntext/plain\n\n\n\n\n\nbytes=0-9\n"
       "x-ms-blob-type:BlockBlob\nx-ms-date:Tue, 15 Dec 2026 23:29:41 GMT\nx-ms-meta-a1:\n"
       "x-ms-meta-b:inner  runs kept\nx-ms-version:2021-08-06\n"
       "/acct/acct/c/dir/a%20b"},
      {"zero length is empty, query sorted and joined",
       {"GET", "/acct/c", &query, &get, 0},
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:D\nx-ms-version:2021-08-06\n/acct/acct/c\n"
       "comp:list\ninclude:metadata,snapshots\nprefix:a b+c/\nrestype:container"},
      {"root path",
       {"GET", "", nullptr, &get, 0},
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:D\nx-ms-version:2021-08-06\n/acct/"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToSign("acct", c.req), c.want) << c.name;
}

TEST(SharedKey, SignatureMatchesAnIndependentHmac) {
  // The s suffix builds the string with its full length; without it the key would end at the zero
  // byte, after k.
  const std::string key = "k\x00\xff\x10 secret"s;
  const std::string text = "PUT\n\n\n5\n\n\n\n\n\n\n\n\nx-ms-date:D\n/acct/acct/c/b";
  // The key travels as hex because a command-line argument can't hold a zero byte; the text goes
  // through stdin, newlines included.
  auto py = kvtest::run({"python3", "-c",
                         "import sys,hmac,hashlib,base64\n"
                         "k=bytes.fromhex(sys.argv[1]);t=sys.stdin.buffer.read()\n"
                         "print(base64.b64encode(hmac.new(k,t,hashlib.sha256).digest()).decode())",
                         "6b00ff1020736563726574"},
                        text);
  ASSERT_TRUE(py && py->status == 0) << (py ? py->err : py.error().text());
  // Python's print ends its output with a newline, so one is added here.
  EXPECT_EQ(Sign(key, text) + "\n", py->out);
}

TEST(SharedKey, AccountKeysAreStrictBase64) {
  // The good keys cover no padding, two signs and one. The bad ones cover missing padding, white
  // space inside, a character outside the alphabet, empty input, and '=' where data must stand.
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {"a2V5", true, "key"},    {"a2V5MQ==", true, "key1"}, {"a2V5MTI=", true, "key12"},
      {"a2V5MQ", false, ""},  // padding left out
      {"a2V5 MQ==", false, ""}, {"a2V5\nMQ==", false, ""},  {"a2-5", false, ""},
      {"", false, ""},          {"a2V5M===", false, ""},    {"=a2V", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.in);
    // Stops the test on a mismatch, so the lines below read a value or an error that is really
    // there.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().text(), "illegal base64 data in account key");
    }
  }
  EXPECT_EQ(EncodeBase64("key12"), "a2V5MTI=");
}

TEST(SharedKey, DateIsRfc1123Gmt) {
  using namespace std::chrono;
  EXPECT_EQ(HttpDate(sys_days{2026y / December / 15} + 23h + 29min + 41s),
            "Tue, 15 Dec 2026 23:29:41 GMT");
  // A leap day at midnight checks the calendar step and the zero padding of the time.
  EXPECT_EQ(HttpDate(sys_days{2024y / February / 29}), "Thu, 29 Feb 2024 00:00:00 GMT");
}

}  // namespace
}  // namespace kelv::client::azure
