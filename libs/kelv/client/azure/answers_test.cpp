/*
 * Checks the XML readers and the metadata rules on literal inputs, with no server or network
 * involved. Listings are compared field by field, including the names that arrive percent-encoded,
 * and malformed ones must come back as errors. The error texts are compared in full, so a change
 * of wording in the parsers has to be made here too.
 */
#include "libs/kelv/client/azure/answers.hpp"

#include <gtest/gtest.h>

namespace kelv::client::azure {
namespace {

// Blobs and prefixes are interleaved in the input on purpose: each kind must land in its own list
// and keep its order there.
TEST(Answers, BlobPageKeepsBlobsAndPrefixesApart) {
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="http://127.0.0.1/acct" ContainerName="c">
  <Prefix>a/</Prefix><Delimiter>/</Delimiter>
  <Blobs>
    <BlobPrefix><Name>a/p/</Name></BlobPrefix>
    <Blob><Name>a/x</Name><Properties><Content-Length>12</Content-Length><Content-Type>text/csv</Content-Type></Properties>
      <Metadata><StartTime>1</StartTime><_1_channel>left</_1_channel></Metadata></Blob>
    <Blob><Name Encoded="true">a/%EF%BF%BF%01</Name><Properties/></Blob>
    <BlobPrefix><Name>a/q/</Name></BlobPrefix>
  </Blobs>
  <NextMarker>2!72!more</NextMarker>
</EnumerationResults>)";
  auto page = ParseBlobPage(xml);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->blobs.size(), 2u);
  // StartTime comes back as starttime, while the leading underscore of _1_channel stays as stored.
  EXPECT_EQ(page->blobs[0],
            (ObjectInfo{"a/x", 12, "text/csv", {{"starttime", "1"}, {"_1_channel", "left"}}}));
  // %EF%BF%BF is U+FFFF and %01 a control character, neither of which XML 1.0 can hold, hence the
  // encoded name. The empty Properties element leaves size 0 and no content type.
  EXPECT_EQ(page->blobs[1], (ObjectInfo{"a/\xef\xbf\xbf\x01", 0, "", {}}));
  EXPECT_EQ(page->prefixes, (std::vector<std::string>{"a/p/", "a/q/"}));
  EXPECT_EQ(page->nextMarker, "2!72!more");
}

TEST(Answers, ContainerPagesAndMalformedAnswers) {
  auto page = ParseContainerPage(
      "<EnumerationResults><Containers><Container><Name>one</Name></"
      "Container><Container><Name>two</Name>"
      "</Container></Containers><NextMarker/></EnumerationResults>");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->names, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(page->nextMarker, "");

  // In turn: no document at all, an element left open, well-formed XML with the wrong root, and
  // text without any element.
  for (const char* bad : {"", "<EnumerationResults>", "<Other/>", "not xml at all"}) {
    EXPECT_FALSE(ParseContainerPage(bad)) << bad;
    EXPECT_FALSE(ParseBlobPage(bad)) << bad;
  }
  auto neg = ParseBlobPage(
      "<EnumerationResults><Blobs><Blob><Name>b</Name><Properties><Content-Length>-1</"
      "Content-Length>"
      "</Properties></Blob></Blobs></EnumerationResults>");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "malformed blob list answer: Content-Length \"-1\"");
}

// The body starts with a UTF-8 byte order mark, which must not get in the way. The HTML page is
// well-formed XML, so it parses and fails only to have an Error element.
TEST(Answers, ServiceErrorBody) {
  auto e = ParseServiceError(
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ContainerNotFound</Code>"
      "<Message>The specified container does not exist.\nRequestId:1</Message></Error>");
  EXPECT_EQ(e.code, "ContainerNotFound");
  EXPECT_EQ(e.message, "The specified container does not exist.\nRequestId:1");
  auto none = ParseServiceError("<html>bad gateway</html>");
  EXPECT_EQ(none.code, "");
  EXPECT_EQ(none.message, "");
}

// Covers the three outcomes: a name kept as it is, a name that gains an underscore because it
// starts with a digit ("42" becomes "_42"), and a refusal.
TEST(Answers, MetadataNamesFollowTheServiceRules) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"starttime", "starttime"},
      {"Stoptime", "Stoptime"},
      {"_x", "_x"},
      {"a_channel", "a_channel"},
      {"1_channel", "_1_channel"},
      {"42", "_42"},
      {"a-b", ""},
      {"", ""},
      {"a b", ""},
      {"\xc3\xa4", ""},
      {"a\nb", ""},
      {"x.y", ""},
  };
  for (const auto& c : cases) {
    auto r = MetadataName(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(MetadataName("a-b").error().text(),
            "invalid metadata name \"a-b\": azure blob metadata names take only ASCII letters, "
            "digits and underscores");
  // The line feed must show up as \x0a, so that the error stays on one line.
  EXPECT_EQ(MetadataName("a\nb").error().text(),
            "invalid metadata name \"a\\x0ab\": azure blob metadata names take only ASCII letters, "
            "digits and "
            "underscores");
  EXPECT_TRUE(CheckMetadataValue("k", "any text, even \"quoted\""));
  // The length 3 is needed for the last value: without it the string would end at the NUL and hold
  // just "a", which is accepted.
  for (const std::string& v : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto r = CheckMetadataValue("k", v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid value of metadata \"k\": it holds a line break or NUL");
  }
}

}  // namespace
}  // namespace kelv::client::azure
