// The CSV options of a query as its XML request gives them.
#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::client::fs::csv {

namespace {

// The element's own text: its text and CDATA children one after the other (the text of nested
// elements is not its own).
std::string ownText(pugi::xml_node element) {
  std::string out;
  for (pugi::xml_node c : element.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The element's name without a namespace prefix.
std::string_view localName(pugi::xml_node element) {
  const std::string_view name = element.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// More than one character (code point; each invalid byte counts as one, as the reader takes a
// setting's first character).
bool severalChars(std::string_view s) {
  return !s.empty() && kelv::csvparser::DecodeRune(s).len < s.size();
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Result<void> ReaderArgs::UnmarshalXML(pugi::xml_node element) {
  *this = ReaderArgs();
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = localName(child);
    std::string text = ownText(child);
    if (name == "AllowQuotedRecordDelimiter") {
      const std::string_view b = trimSpace(text);
      if (b.empty() || b == "0" || b == "f" || b == "F" || b == "false" || b == "False" ||
          b == "FALSE") {
        AllowQuotedRecordDelimiter = false;
      } else if (b == "1" || b == "t" || b == "T" || b == "true" || b == "True" || b == "TRUE") {
        AllowQuotedRecordDelimiter = true;
      } else {
        return base::failf("invalid AllowQuotedRecordDelimiter '{}'", text);
      }
    } else if (name == "FileHeaderInfo") {
      for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      FileHeaderInfo = std::move(text);
    } else if (name == "RecordDelimiter") {
      RecordDelimiter = std::move(text);
    } else if (name == "FieldDelimiter") {
      FieldDelimiter = std::move(text);
    } else if (name == "QuoteCharacter") {
      if (severalChars(text)) return base::failf("unsupported QuoteCharacter '{}'", text);
      QuoteCharacter = std::move(text);
    } else if (name == "QuoteEscapeCharacter") {
      if (severalChars(text)) return base::failf("unsupported QuoteEscapeCharacter '{}'", text);
      QuoteEscapeCharacter = text.empty() ? std::string("\"") : std::move(text);
    } else if (name == "Comments") {
      CommentCharacter = std::move(text);
    } else {
      return base::fail("unrecognized option");
    }
  }
  unmarshaled = true;
  return {};
}

}  // namespace kelv::client::fs::csv
