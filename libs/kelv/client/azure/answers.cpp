/*
 * Turns the XML bodies of listings and errors into plain structs, and decides which metadata names
 * and values may travel in request headers. Both listing parsers load their text through one
 * helper that insists on an EnumerationResults root, then copy the strings out, so a page outlives
 * its document. A malformed listing is an error, while an error body that cannot be read just
 * gives empty fields. The metadata checks touch no XML and share the escaping used in their error
 * texts.
 */
#include "libs/kelv/client/azure/answers.hpp"

#include <pugixml.hpp>

#include <cctype>
#include <charconv>

#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::azure {
namespace {

// The node returned is a handle into `doc`, so the caller owns the document and must keep it alive
// while walking the node. `what` is used for the error texts alone.
base::Result<pugi::xml_node> root(pugi::xml_document& doc, std::string_view xml, const char* what) {
  const auto res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res)
    return base::failf("malformed {} answer: {} at offset {}", what, res.description(), res.offset);
  auto r = doc.child("EnumerationResults");
  if (!r) return base::failf("malformed {} answer: no EnumerationResults element", what);
  return r;
}

// A name the service could not put into XML as it is comes percent-encoded with Encoded="true".
std::string nameOf(pugi::xml_node n) {
  // Without a Name child the null node reads as an empty text and a false attribute, so the result
  // is "" and not an error.
  auto name = n.child("Name");
  std::string text = name.text().get();
  if (!name.attribute("Encoded").as_bool()) return text;
  return http::UriDecode(text);
}

// Makes a refused name printable: a line feed between a and b comes out as a\x0ab. Bytes from 0x80
// up pass through unchanged.
std::string escapeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, a byte such as 0xc3 would be negative and count as a control
    // character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<ContainerPage> ParseContainerPage(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "container list");
  if (!r) return std::unexpected(r.error());
  ContainerPage page;
  // An answer without a Containers element runs this loop zero times and gives an empty page.
  for (auto c : r->child("Containers").children("Container")) page.names.push_back(nameOf(c));
  page.nextMarker = r->child("NextMarker").text().get();
  return page;
}

// Sorts the children of Blobs by element name and skips unknown ones. One bad Content-Length fails
// the whole page.
base::Result<BlobPage> ParseBlobPage(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "blob list");
  if (!r) return std::unexpected(r.error());
  BlobPage page;
  for (auto n : r->child("Blobs").children()) {
    const std::string_view kind = n.name();
    if (kind == "Blob") {
      ObjectInfo info;
      info.Key = nameOf(n);
      auto props = n.child("Properties");
      const std::string_view len = props.child("Content-Length").text().get();
      if (!len.empty()) {
        auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), info.Size);
        // "12x" stops before the end, "-1" parses but is negative, and a number past 64 bits sets
        // `ec`; all three are refused.
        if (ec != std::errc() || p != len.data() + len.size() || info.Size < 0) {
          return base::failf("malformed blob list answer: Content-Length \"{}\"", len);
        }
      }
      info.ContentType = props.child("Content-Type").text().get();
      for (auto m : n.child("Metadata").children()) {
        // Names are lower-cased, so StartTime and starttime share one entry and the later value
        // stays.
        if (m.type() == pugi::node_element) info.Metadata[LowerCase(m.name())] = m.text().get();
      }
      page.blobs.push_back(std::move(info));
    } else if (kind == "BlobPrefix") {
      page.prefixes.push_back(nameOf(n));
    }
  }
  page.nextMarker = r->child("NextMarker").text().get();
  return page;
}

// Gives no error of its own: an HTML page from a proxy has no Error root, and pugixml's null nodes
// read as empty strings.
ServiceError ParseServiceError(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  auto e = doc.child("Error");
  return {e.child("Code").text().get(), e.child("Message").text().get()};
}

base::Result<std::string> MetadataName(std::string_view name) {
  auto refuse = [&] {
    return base::failf(
        "invalid metadata name \"{}\": azure blob metadata names take only ASCII letters, digits "
        "and "
        "underscores",
        escapeName(name));
  };
  if (name.empty())
    return base::fail("invalid metadata name \"\": azure blob metadata names must not be empty");
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return refuse();
    // isalnum follows the C locale, which may count bytes above 0x7f as letters; this keeps the
    // rule to ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return refuse();
  }
  if (std::isdigit(static_cast<unsigned char>(name.front()))) {
    std::string out;
    out.reserve(name.size() + 1);
    out.push_back('_');
    out.append(name);
    return out;
  }
  return std::string(name);
}

base::Result<void> CheckMetadataValue(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it. Checking these first gives them their own message.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::failf("invalid value of metadata \"{}\": it holds a line break or NUL",
                       escapeName(name));
  }
  // A header carries printable ASCII and tabs; anything else goes out raw and fails the signature,
  // whose error would blame the credentials.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u >= 0x7f)) {
      return base::failf(
          "invalid value of metadata \"{}\": azure blob metadata values take printable ASCII only",
          escapeName(name));
    }
  }
  return {};
}

}  // namespace kelv::client::azure
