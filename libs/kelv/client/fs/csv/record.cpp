// The rows the query engine reads from the row source: the column names (positional "_1", "_2",
// ... or the header's) and the Record over one row's fields.
#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"

namespace kelv::client::fs::csv {

namespace csvp = kelv::csvparser;
using sql::Code;
using sql::S3Error;

// A name that occurs twice keeps its last position: for the columns a, b, a the index maps a to 2.
// The flag survives only if every column i is named "_" and i + 1, and then find() needs no index.
void Names::build() {
  index.clear();
  positional = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    index[columns[i]] = i;
    if (positional && columns[i] != fmt::format("_{}", i + 1)) positional = false;
  }
}

std::optional<std::size_t> Names::find(std::string_view name) const {
  if (positional) {
    // "_" and a number without leading zeros, 1 to the number of columns: nothing else is one of
    // these names.
    if (name.size() < 2 || name.size() > 20 || name[0] != '_' || name[1] == '0')
      return std::nullopt;
    // The check against the column count after each digit also keeps n from overflowing: with 3
    // columns, "_12" gives 1, then 12, and is refused. The first digit is not 0, so n - 1 cannot
    // wrap.
    std::size_t n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      const char c = name[i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > columns.size()) return std::nullopt;
    }
    return n - 1;
  }
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& Record::GetRecord() const {
  if (view_) return *view_;
  if (shared_) {
    // The field views are turned into strings on the first call, and later calls return the same
    // copy while the flag stays set.
    if (!viewsCopied_) {
      viewsCopy_.assign(fieldViews_.begin(), fieldViews_.end());
      viewsCopied_ = true;
    }
    return viewsCopy_;
  }
  return own_;
}

// Returns null when dst is already a Record, which is then overwritten in place; otherwise the
// copy is a new row that the caller owns.
std::unique_ptr<sql::Record> Record::Clone(sql::Record* dst) const {
  std::unique_ptr<Record> made;
  Record* r = dynamic_cast<Record*>(dst);
  if (r == nullptr) {
    made = std::make_unique<Record>();
    r = made.get();
  }
  // Both copies are taken before r is changed, so dst may be this very row.
  std::vector<std::string> fields = GetRecord();
  std::vector<std::string> names = columnNames();
  r->ownNames_.clear();
  r->ownNames_.columns = std::move(names);
  r->own_ = std::move(fields);
  r->shared_ = nullptr;
  r->view_ = nullptr;
  r->fieldViews_ = {};
  return made;
}

base::Result<sql::Value> Record::Get(std::string_view name) const {
  const Names& n = shared_ ? *shared_ : ownNames_;
  const std::optional<std::size_t> at = n.find(name);
  if (!at) {
    if (!shared_ && ownNames_.index.size() != ownNames_.columns.size()) {
      // A cloned row has no index yet: look the name up by position.
      for (std::size_t i = ownNames_.columns.size(); i-- > 0;) {
        if (ownNames_.columns[i] == name) {
          return i < fieldCount() ? sql::Value::Bytes(std::string(field(i))) : sql::Value::Null();
        }
      }
    }
    return base::failf("column {} not found", name);
  }
  base::Result<sql::Value> v(std::in_place);
  // A row shorter than its columns is no error: the value stays as constructed.
  if (*at < fieldCount()) v->setBytes(field(*at));
  return v;
}

void Record::Reset() {
  shared_ = nullptr;
  view_ = nullptr;
  fieldViews_ = {};
  ownNames_.clear();
  own_.clear();
}

// Always appends, even when the name exists; the index then points to the newest column.
base::Result<void> Record::Set(std::string_view name, const sql::Value& v) {
  if (shared_ || view_) {
    // Names and fields are copied while the pointers are still set, because GetRecord() picks its
    // source by them.
    ownNames_.columns = columnNames();
    own_ = GetRecord();
    ownNames_.build();
    shared_ = nullptr;
    view_ = nullptr;
    fieldViews_ = {};
  }
  ownNames_.columns.emplace_back(name);
  ownNames_.index[std::string(name)] = ownNames_.columns.size() - 1;
  // The size already counts the new column, so "_3" added as the third keeps the names positional.
  if (ownNames_.positional && name != fmt::format("_{}", ownNames_.columns.size()))
    ownNames_.positional = false;
  own_.push_back(v.CSVString());
  return {};
}

base::Result<void> Record::WriteCSV(std::string& out, const sql::WriteCSVOpts& opts) const {
  csvp::Writer w(out);
  w.Comma = opts.FieldDelimiter;
  w.Quote = opts.Quote;
  w.QuoteEscape = opts.QuoteEscape;
  w.AlwaysQuote = opts.AlwaysQuote;
  return w.Write(std::span<const std::string>(GetRecord()));
}

}  // namespace kelv::client::fs::csv
