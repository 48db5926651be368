/*
 * Checks how CSV reader options are filled from an XML element and when they count as complete.
 * One helper builds expected options from the defaults, another wraps child elements in a root and
 * parses them, and a third turns options into one text so that two sets compare in a single
 * assertion. The table test runs each case through that path. The other tests cover a reading that
 * fails halfway, the reader's refusal of what it leaves behind, and prefixed element names.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

#include "libs/kelv/client/fs/csv/reader.hpp"

namespace kelv::client::fs::csv {
namespace {

struct ArgsCase {
  std::string name;
  std::string xml;  // the children of <CSV>
  ReaderArgs want;  // compared field by field when `err` is empty
  // The whole error text expected. Empty means the reading must succeed; when it is set, `want` is
  // not looked at, so those cases leave it as {}.
  std::string err;
};

// Takes a plain function pointer, so only lambdas without captures can be passed. Starting from
// the defaults lets a case state just the fields its XML changes.
ReaderArgs With(void (*set)(ReaderArgs&)) {
  ReaderArgs a = ReaderArgs::Defaults();
  set(a);
  return a;
}

// Delimiters are printed with {:?}, which escapes them, so a CR, LF or tab stays visible in a
// failure message. A field left out here would go unchecked by the table test; a new option has to
// be added to this text too.
std::string Describe(const ReaderArgs& a) {
  return fmt::format(
      "FileHeaderInfo={:?} RecordDelimiter={:?} FieldDelimiter={:?} QuoteCharacter={:?} "
      "QuoteEscapeCharacter={:?} CommentCharacter={:?} AllowQuotedRecordDelimiter={} "
      "unmarshaled={}",
      a.FileHeaderInfo, a.RecordDelimiter, a.FieldDelimiter, a.QuoteCharacter,
      a.QuoteEscapeCharacter, a.CommentCharacter, a.AllowQuotedRecordDelimiter, a.unmarshaled);
}

base::Result<void> Unmarshal(const std::string& children, ReaderArgs& into) {
  pugi::xml_document doc;
  const std::string xml = "<CSV>" + children + "</CSV>";
  // parse_ws_pcdata keeps text made only of white space. Without it pugixml drops such nodes, and
  // a FieldDelimiter holding just a tab would look empty. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  EXPECT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << xml;
  // The document dies on return, so the options must hold their own copies of the text.
  return into.UnmarshalXML(doc.document_element());
}

TEST(ReaderArgsXml, DefaultsEachElementAndEachError) {
  // An empty element means different things by option: FieldDelimiter and QuoteCharacter stay
  // empty, while QuoteEscapeCharacter goes back to the double quote. Length is counted in
  // characters, so the two bytes C3 A9 pass as one quote. Errors put the value in single quotes,
  // so the refused value '' appears as four quotes in a row.
  const ArgsCase cases[] = {
      {"no elements: the defaults", "", ReaderArgs::Defaults(), ""},
      {"white space and comments between elements", "\n  <!-- x -->\n  ", ReaderArgs::Defaults(),
       ""},
      {"AllowQuotedRecordDelimiter TRUE",
       "<AllowQuotedRecordDelimiter>TRUE</AllowQuotedRecordDelimiter>",
       With([](ReaderArgs& a) { a.AllowQuotedRecordDelimiter = true; }), ""},
      {"AllowQuotedRecordDelimiter true",
       "<AllowQuotedRecordDelimiter> true </AllowQuotedRecordDelimiter>",
       With([](ReaderArgs& a) { a.AllowQuotedRecordDelimiter = true; }), ""},
      {"AllowQuotedRecordDelimiter 1", "<AllowQuotedRecordDelimiter>1</AllowQuotedRecordDelimiter>",
       With([](ReaderArgs& a) { a.AllowQuotedRecordDelimiter = true; }), ""},
      {"AllowQuotedRecordDelimiter FALSE after TRUE",
       "<AllowQuotedRecordDelimiter>TRUE</AllowQuotedRecordDelimiter>"
       "<AllowQuotedRecordDelimiter>FALSE</AllowQuotedRecordDelimiter>",
       ReaderArgs::Defaults(), ""},
      {"AllowQuotedRecordDelimiter empty", "<AllowQuotedRecordDelimiter/>", ReaderArgs::Defaults(),
       ""},
      {"AllowQuotedRecordDelimiter not a boolean",
       "<AllowQuotedRecordDelimiter>yes</AllowQuotedRecordDelimiter>",
       {},
       "invalid AllowQuotedRecordDelimiter 'yes'"},
      {"FileHeaderInfo is lower-cased", "<FileHeaderInfo>USE</FileHeaderInfo>",
       With([](ReaderArgs& a) { a.FileHeaderInfo = "use"; }), ""},
      {"FileHeaderInfo Ignore", "<FileHeaderInfo>Ignore</FileHeaderInfo>",
       With([](ReaderArgs& a) { a.FileHeaderInfo = "ignore"; }), ""},
      {"RecordDelimiter CR LF by character references",
       "<RecordDelimiter>&#13;&#10;</RecordDelimiter>",
       With([](ReaderArgs& a) { a.RecordDelimiter = "\r\n"; }), ""},
      {"RecordDelimiter taken unchanged", "<RecordDelimiter>;;</RecordDelimiter>",
       With([](ReaderArgs& a) { a.RecordDelimiter = ";;"; }), ""},
      {"FieldDelimiter tab", "<FieldDelimiter>\t</FieldDelimiter>",
       With([](ReaderArgs& a) { a.FieldDelimiter = "\t"; }), ""},
      {"FieldDelimiter taken unchanged, several characters", "<FieldDelimiter>|x</FieldDelimiter>",
       With([](ReaderArgs& a) { a.FieldDelimiter = "|x"; }), ""},
      {"FieldDelimiter empty stays empty", "<FieldDelimiter></FieldDelimiter>",
       With([](ReaderArgs& a) { a.FieldDelimiter = ""; }), ""},
      {"QuoteCharacter one character", "<QuoteCharacter>'</QuoteCharacter>",
       With([](ReaderArgs& a) { a.QuoteCharacter = "'"; }), ""},
      {"QuoteCharacter of two bytes is one character", "<QuoteCharacter>\xC3\xA9</QuoteCharacter>",
       With([](ReaderArgs& a) { a.QuoteCharacter = "\xC3\xA9"; }), ""},
      {"QuoteCharacter empty: no quoting", "<QuoteCharacter/>",
       With([](ReaderArgs& a) { a.QuoteCharacter = ""; }), ""},
      {"QuoteCharacter of two characters",
       "<QuoteCharacter>''</QuoteCharacter>",
       {},
       "unsupported QuoteCharacter ''''"},
      {"QuoteEscapeCharacter one character", "<QuoteEscapeCharacter>\\</QuoteEscapeCharacter>",
       With([](ReaderArgs& a) { a.QuoteEscapeCharacter = "\\"; }), ""},
      {"QuoteEscapeCharacter empty is the double quote",
       "<QuoteCharacter>'</QuoteCharacter><QuoteEscapeCharacter></QuoteEscapeCharacter>",
       With([](ReaderArgs& a) { a.QuoteCharacter = "'"; }), ""},
      {"QuoteEscapeCharacter of two characters",
       "<QuoteEscapeCharacter>\\\\</QuoteEscapeCharacter>",
       {},
       "unsupported QuoteEscapeCharacter '\\\\'"},
      {"Comments is the comment character", "<Comments>;</Comments>",
       With([](ReaderArgs& a) { a.CommentCharacter = ";"; }), ""},
      {"CommentCharacter is not an element",
       "<CommentCharacter>;</CommentCharacter>",
       {},
       "unrecognized option"},
      {"an unknown element",
       "<FieldDelimiter>;</FieldDelimiter><Quote>'</Quote>",
       {},
       "unrecognized option"},
      {"text and CDATA of an element, not of its children",
       "<FieldDelimiter><x>y</x><![CDATA[|]]></FieldDelimiter>",
       With([](ReaderArgs& a) { a.FieldDelimiter = "|"; }), ""},
      {"all together",
       "<FileHeaderInfo>NONE</FileHeaderInfo><RecordDelimiter>\r</RecordDelimiter>"
       "<FieldDelimiter>;</FieldDelimiter><QuoteCharacter>'</QuoteCharacter>"
       "<QuoteEscapeCharacter>\\</QuoteEscapeCharacter><Comments>%</Comments>"
       "<AllowQuotedRecordDelimiter>True</AllowQuotedRecordDelimiter>",
       With([](ReaderArgs& a) {
         // FileHeaderInfo is not set in this lambda: NONE in lower case has to equal the default.
         a.RecordDelimiter = "\n";  // a CR in XML text reads as LF
         a.FieldDelimiter = ";";
         a.QuoteCharacter = "'";
         a.QuoteEscapeCharacter = "\\";
         a.CommentCharacter = "%";
         a.AllowQuotedRecordDelimiter = true;
       }),
       ""},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderArgs got;
    // A leftover value that no case expects. The case without elements passes only if the reading
    // puts the defaults back first.
    got.FieldDelimiter = "earlier";
    auto r = Unmarshal(c.xml, got);
    if (c.err.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run; it also guards the error
      // and value accesses below.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(Describe(got), Describe(c.want));
      EXPECT_FALSE(got.IsEmpty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_FALSE(got.unmarshaled);
      EXPECT_TRUE(got.IsEmpty());
    }
  }
}

TEST(ReaderArgsXml, CompleteOnlyAtTheEndOfTheInput) {
  // Options already complete are incomplete again when a later reading fails, and the elements
  // before the failing one have been read over the defaults.
  ReaderArgs a = ReaderArgs::Defaults();
  // Differs from both the default "#" and the "%" in the XML, so the final value tells which step
  // wrote it.
  a.CommentCharacter = "!";
  auto r = Unmarshal(
      "<FieldDelimiter>;</FieldDelimiter><QuoteCharacter>ab</QuoteCharacter>"
      "<Comments>%</Comments>",
      a);
  ASSERT_FALSE(r);
  EXPECT_FALSE(a.unmarshaled);
  EXPECT_EQ(a.FieldDelimiter, ";");
  // "#" shows two things: the reset replaced "!", and the reading stopped at the two-character
  // QuoteCharacter before it reached Comments with "%".
  EXPECT_EQ(a.CommentCharacter, "#");

  // A reader refuses options left incomplete.
  struct Empty final : ReadCloser {
    // Zero bytes means end of input, so the stream itself gives Start no error to report.
    base::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    base::Result<void> Close() override { return {}; }
  };
  Reader rd(std::make_unique<Empty>(), a);
  // The constructor accepts incomplete options; the refusal comes from Start.
  auto s = rd.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "empty args passed ReaderArgs");
  (void)rd.Close();

  // The same element read from its own document completes them.
  ASSERT_TRUE(Unmarshal("<FieldDelimiter>;</FieldDelimiter>", a));
  EXPECT_TRUE(a.unmarshaled);
  EXPECT_EQ(a.FieldDelimiter, ";");
}

// pugixml does not resolve namespaces and reports names with their prefix, such as
// s3:FieldDelimiter. The option names therefore have to match without the prefix.
TEST(ReaderArgsXml, NamespacedElements) {
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string("<s3:CSV xmlns:s3=\"urn:x\"><s3:FieldDelimiter>;</s3:FieldDelimiter>"
                      "<s3:Comments>%</s3:Comments></s3:CSV>"));
  // Starts from an object without the defaults, so the reading alone must make it usable.
  ReaderArgs a;
  ASSERT_TRUE(a.UnmarshalXML(doc.document_element()));
  EXPECT_EQ(a.FieldDelimiter, ";");
  EXPECT_EQ(a.CommentCharacter, "%");
}

}  // namespace
}  // namespace kelv::client::fs::csv
