#pragma once
// The one CSV reader and writer of the storage client and the query engine. Fields are separated
// by ",", quoted with '"' (a quote inside is doubled), records end in LF. Empty lines are skipped
// in every dialect. The flags cover what differs between its users:
// - object metadata blocks: "#" comment lines, line breaks inside quotes, CR LF read as LF,
//   every record as wide as the first;
// - result rows of the server backends: no comment, LF or CR LF line ends;
// - the query engine over object data: "#" comment lines, no line break inside quotes.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::csvparser {

struct Dialect {
  char comment = 0;              // a line starting with it is skipped (0: no comments)
  bool crlfAsLf = true;          // CR LF reads as LF, also inside quotes; a lone CR is data
  bool quotedLineBreaks = true;  // a quoted field may hold line breaks
  bool sameFieldCount = true;    // every record has as many fields as the first
};

Dialect MetadataDialect();
Dialect ResultDialect();
Dialect QueryDialect();

using Record = std::vector<std::string>;

// Reads records one at a time from a source of bytes. Errors name the line and column (both from
// 1, the column in bytes) where the text went wrong.
class Parser {
 public:
  // Fills the buffer with up to its size in bytes; 0 at the end.
  using Source = std::function<base::Result<std::size_t>(std::span<char>)>;

  Parser(Dialect d, Source src);
  // Over a text in memory, which must outlive the parser.
  Parser(Dialect d, std::string_view text);

  // The next record, nullopt at the end of the input.
  base::Result<std::optional<Record>> next();

 private:
  int rawAt(std::size_t k);  // byte k ahead of the read position, -1 past the end
  int peek();
  int get();
  bool fill(std::size_t need);
  base::Error errorAt(std::size_t line, std::size_t col, std::string_view what) const;
  // Skips empty and comment lines; false at the end of the input.
  bool skipToRecord();
  // One field from its opening quote, or one without quotes, up to and including what ends it;
  // `more` turns false when that was the record's end.
  base::Result<void> quotedField(std::string& field, bool& more);
  base::Result<void> bareField(std::string& field, bool& more);

  Dialect d_;
  Source src_;
  std::string_view text_;  // what is buffered: text of the in-memory form, or buf_
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::optional<base::Error> srcErr_;
  std::size_t line_ = 1, col_ = 1;
  std::size_t fields_ = 0;  // of the first record, 0 before it
};

// Every record of a text.
base::Result<std::vector<Record>> ParseAll(std::string_view text, Dialect d);

// Whether the writer quotes this field: it holds ",", '"', CR or LF, begins with a white-space
// code point, or is exactly "\.".
bool NeedsQuotes(std::string_view field);
// Appends one field, quoted when needed; an empty field is written as nothing.
void WriteField(std::string& out, std::string_view field);
// Appends the fields separated by "," and a closing LF.
void WriteRow(std::string& out, std::span<const std::string_view> fields);

}  // namespace kelv::csvparser
