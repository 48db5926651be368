#pragma once
// The answer of Query Blob Contents: an Avro object container whose records are a union of
// resultData {data}, error {fatal, name, description, position}, progress and end {totalBytes}.
// The result rows are the CSV text that the resultData records carry in order.

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.hpp"

namespace kelv::client::azure {

class QueryAnswer {
 public:
  // Opens the container held in `body` (reads its header and schema).
  static base::Result<QueryAnswer> Open(std::string body);
  QueryAnswer(QueryAnswer&&) noexcept;
  QueryAnswer& operator=(QueryAnswer&&) noexcept;
  ~QueryAnswer();

  // Reads every record: the concatenated result data, or the first fault: a record that cannot
  // be read, a fatal error record, or an answer that stops before its end record (cut short).
  // Non-fatal error records and progress records are passed over.
  base::Result<std::string> ReadResultData();

  struct Impl;

 private:
  explicit QueryAnswer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv::client::azure
