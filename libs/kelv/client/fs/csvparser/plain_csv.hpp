#pragma once
// The plain CSV of the storage client: the metadata block of a local-disk object file (read and
// written) and the result rows the server backends (Azure, S3) send for a query. Fields are
// separated by ",", quoted with '"' (a quote inside is doubled) and may hold line breaks; records
// end in LF or CR LF (read as LF; a lone CR is data); empty lines are skipped; every record is as
// wide as the first. The two dialects differ only in comments: "#" lines in metadata blocks, none
// in result rows. The query engine reads object data with its own configurable dialect
// (query_csv.hpp), whose rules differ on purpose.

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
  char comment = 0;  // a line starting with it is skipped (0: no comments)
};

Dialect MetadataDialect();
Dialect ResultDialect();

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
