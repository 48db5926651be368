/*
 * Provides an in-memory row and a one-call runner, so engine tests can state a query, its fields
 * and the expected text. The row keeps names and field texts in two parallel vectors, and serves
 * both as input, read by name, and as output, filled by appending. The runner parses a statement,
 * evaluates it over one such row and folds result or failure into a string.
 */
#pragma once
// A row for the engine's own tests: fields _1, _2, ... or named ones.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs::sql::testing {

class TestRecord final : public Record {
 public:
  TestRecord() = default;
  explicit TestRecord(std::vector<std::string> fields, std::vector<std::string> names = {})
      : fields_(std::move(fields)) {
    names_ = std::move(names);
    // Names that were not given are filled in by position: three fields with the single name a
    // become a, _2 and _3.
    for (std::size_t i = names_.size(); i < fields_.size(); ++i)
      names_.push_back(fmt::format("_{}", i + 1));
  }
  // Copies into dst when that is a TestRecord and then returns null; otherwise the copy is a new
  // record owned by the caller.
  std::unique_ptr<Record> Clone(Record* dst) const override {
    auto* t = dynamic_cast<TestRecord*>(dst);
    std::unique_ptr<TestRecord> made;
    if (!t) {
      made = std::make_unique<TestRecord>();
      t = made.get();
    }
    t->names_ = names_;
    t->fields_ = fields_;
    return made;
  }
  base::Result<Value> Get(std::string_view name) const override {
    // Searching from the back makes the last of several equal names win. A name without a matching
    // field reads as null, while an unknown name is an error.
    for (std::size_t i = names_.size(); i-- > 0;) {
      if (names_[i] == name) return i < fields_.size() ? Value::Bytes(fields_[i]) : Value::Null();
    }
    return base::failf("column {} not found", name);
  }
  const std::vector<std::string>& GetRecord() const override { return fields_; }
  void Reset() override {
    names_.clear();
    fields_.clear();
  }
  // Appends without looking for an existing name, so output columns keep their order and
  // duplicates stay. The value is kept as its CSV text and its type is lost.
  base::Result<void> Set(std::string_view name, const Value& v) override {
    names_.emplace_back(name);
    fields_.push_back(v.CSVString());
    return {};
  }
  base::Result<void> WriteCSV(std::string&, const WriteCSVOpts&) const override { return {}; }
  std::vector<std::string> names_;
  std::vector<std::string> fields_;
};

// Runs one statement over one row: "a|b|c" for the output texts, "" for a row that does not
// pass, "Code: message" (or "message" for a plain error) for a failure.
inline std::string RunOne(std::string_view query, std::vector<std::string> fields) {
  auto st = ParseSelectStatement(query);
  auto show = [](const base::Error& e) {
    // An error without a code is shown as its bare message, with no leading colon.
    const auto code = ErrorCode(e);
    return code.empty() ? e.text() : std::string(code) + ": " + e.text();
  };
  if (!st) return show(st.error());
  TestRecord in(std::move(fields)), out;
  // Goes straight to Eval and feeds no aggregates, so this helper suits per-row statements.
  auto r = (*st)->Eval(in, out);
  if (!r) return show(r.error());
  if (!*r) return "";
  std::string s;
  for (std::size_t i = 0; i < out.fields_.size(); ++i) s += (i ? "|" : "") + out.fields_[i];
  return s;
}

}  // namespace kelv::client::fs::sql::testing
