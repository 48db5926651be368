#pragma once
// One SELECT over the CSV data of one stored object: parsed by New, bound to the object's data
// by Open, run once by Evaluate, whose task fills a queue of capacity 1 with result rows and at
// most one error (last), and ended by Close after the queue has closed.

#include <functional>
#include <memory>
#include <string_view>

#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"

namespace kelv::client::fs {

class FsSelect : public std::enable_shared_from_this<FsSelect> {
 public:
  // Parses and checks the statement; nothing is opened.
  static base::Result<std::shared_ptr<FsSelect>> New(std::string_view query);
  // Takes the stream; on failure it is closed and the error returned. `parsers` 0: one per
  // processor.
  base::Result<void> Open(std::unique_ptr<ReadCloser> stream, unsigned parsers = 0);
  // Starts the evaluation task. `onDone` runs on that task after its last send and before the
  // queue closes (the store's query closes the reader there). A consumer that cancels the queue
  // ends the task.
  ChannelPtr<SelectResult> Evaluate(std::function<void()> onDone = {});
  // Stops the reader's tasks and closes the stream, returning that close's result. Once.
  base::Result<void> Close();

 private:
  void evaluate(const ChannelPtr<SelectResult>& out);
  static constexpr std::size_t kBatchRows = 256;

  std::unique_ptr<sql::SelectStatement> statement_;
  std::unique_ptr<csv::Reader> reader_;
  bool whereInReader_ = false;
};

}  // namespace kelv::client::fs
