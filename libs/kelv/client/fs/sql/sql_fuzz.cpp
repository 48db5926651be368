// Feeds arbitrary text to the statement parser; a statement that parses is evaluated over a row
// cut from the same input, and a standalone condition check must never crash either.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/kelv/client/fs/sql/record_testing.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelv::client::fs::sql;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\x01');
  const std::string_view query = in.substr(0, cut);
  (void)CheckCondition(query);
  auto st = ParseSelectStatement(query);
  if (!st) {
    if (ErrorCode(st.error()).empty()) std::abort();  // every refusal carries its code
    return 0;
  }
  std::vector<std::string> fields;
  if (cut != std::string_view::npos) {
    std::string_view rest = in.substr(cut + 1);
    while (!rest.empty() && fields.size() < 8) {
      const std::size_t c = rest.find(',');
      fields.emplace_back(rest.substr(0, c));
      rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
    }
  }
  testing::TestRecord row(fields), out;
  if ((*st)->IsAggregated()) {
    (void)(*st)->AggregateRow(row);
    (void)(*st)->AggregateResult(row, out);
  } else {
    (void)(*st)->Eval(row, out);
  }
  return 0;
}
