#pragma once
// The CSV reader and writer of the object query engine: the rows of an object's data that a SQL
// query reads (csv/ runs one Reader per block) and the result rows it writes. Its dialect is the
// query's: a configurable delimiter, a configurable (or no) quote character, a quote-escape
// character that may stand before any character inside a quoted field, comment lines, lazy quotes
// and a field count per record, with errors that name the record's first line, the line of the
// fault and the characters before it. Object metadata and the server backends' result rows use
// the fixed plain dialect of plain_csv.hpp instead.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::csvparser {

// The causes of a ParseError.
inline constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
inline constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";
inline constexpr std::string_view kErrFieldCount = "wrong number of fields";
inline constexpr std::string_view kErrInvalidDelim = "csv: invalid field or comment delimiter";

struct ParseError {
  std::size_t StartLine = 0;
  std::size_t Line = 0;
  std::size_t Column = 0;  // characters on Line before the fault
  std::string Err;
  std::string Error() const;
};

// Valid as a delimiter: not NUL, '"', CR or LF, and a Unicode scalar value other than U+FFFD.
bool ValidDelim(char32_t c);

// The characters that split a Reader's text into fields and quote them. A reader takes them when
// it is made and keeps them for its whole input.
struct Delimiters {
  char32_t Comma = ',';
  std::u32string Quote = U"\"";  // only the first is used; empty: fields are never quoted
  char32_t QuoteEscape = '"';
};

class Reader {
 public:
  // Fills the buffer with up to its size in bytes; 0 at the end.
  using Source = std::function<base::Result<std::size_t>(std::span<char>)>;

  // A comma that is not a valid delimiter (ValidDelim), or that equals Comment, fails every Read
  // with kErrInvalidDelim.
  explicit Reader(Source src, const Delimiters& delims = {});
  // Over a text in memory, which must outlive the reader.
  explicit Reader(std::string_view text, const Delimiters& delims = {});

  // These four settings are read at every Read, so they may change between reads.
  char32_t Comment = 0;
  int FieldsPerRecord = 0;
  bool LazyQuotes = false;
  bool TrimLeadingSpace = false;
  // These two change nothing; they are kept for callers that set them. Every Read fills the
  // caller's own Result again, whether ReuseRecord is set or not, and a trailing comma always
  // gives an empty last field.
  bool ReuseRecord = false;
  bool TrailingComma = false;

  // The result of one Read: the fields (valid until the next Read), and the error that came with
  // them. At the end of the input: no fields, no error, `eof` set.
  struct Result {
    std::vector<std::string_view> fields;
    bool eof = false;
    std::optional<ParseError> parseErr;
    std::optional<base::Error> err;  // bad settings or a failing input
    bool ok() const { return !parseErr && !err; }
    std::string errorText() const {
      return parseErr ? parseErr->Error() : err ? err->text() : std::string();
    }
  };
  // The next record. `out` is filled; its views point into the reader.
  void Read(Result& out);

  std::size_t numLine() const { return numLine_; }

 private:
  struct Cursor;

  // The steps of a Read. Each that reads a field appends it to recordBuffer_ and answers whether
  // another field of the record follows; a fault is set in `out`.
  bool takeSettings(Result& out);          // false: the settings fail every Read
  bool firstLine(Cursor& c, Result& out);  // false: the end of the input, or its error
  bool field(Cursor& c, Result& out);      // the next field, quoted or not
  bool unquotedField(Cursor& c, Result& out);
  bool quotedField(Cursor& c, Result& out);
  bool escaped(Cursor& c, Result& out);  // after a quote escape: whether the field goes on
  // The input ended inside a quoted field: a fault, or the last field with LazyQuotes.
  bool endOfInput(std::size_t recLine, Result& out, std::size_t column);
  void cutFields(const Cursor& c, Result& out);  // and the field count

  // The next line with its LF (CR LF becomes LF); false with nothing more to read.
  bool readLine(std::string_view& line, std::optional<base::Error>& err);
  bool fillMore();
  void encode(const Delimiters& delims);

  Source src_;
  std::string_view text_;  // in-memory input
  bool memory_ = false;
  std::string buf_;  // buffered input of a Source
  std::size_t pos_ = 0;
  bool srcEof_ = false;
  std::optional<base::Error> srcErr_;
  std::string lineBuf_;                 // a line rewritten (CR LF) or collected
  std::optional<base::Error> readErr_;  // the input's failure met in the record being read
  std::size_t numLine_ = 0;
  std::string recordBuffer_;
  std::vector<std::size_t> fieldIndexes_;
  char32_t commaRune_ = ',';
  std::string quote_, escape_, comma_;  // the delimiters' bytes
  char32_t commentRune_ = 0;
  std::string comment_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  char32_t Comma = ',';
  char32_t Quote = '"';
  char32_t QuoteEscape = '"';
  bool AlwaysQuote = false;
  bool CRLF = false;

  base::Result<void> Write(std::span<const std::string> record);
  base::Result<void> Write(std::span<const std::string_view> record);
  bool fieldNeedsQuotes(std::string_view field) const;

 private:
  std::string& out_;
};

}  // namespace kelv::csvparser
