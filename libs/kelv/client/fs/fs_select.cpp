#include "libs/kelv/client/fs/fs_select.hpp"

#include <thread>

namespace kelv::client::fs {

base::Result<std::shared_ptr<FsSelect>> FsSelect::New(std::string_view query) {
  auto st = sql::ParseSelectStatement(query);
  if (!st) return std::unexpected(std::move(st.error()));
  auto s = std::make_shared<FsSelect>();
  s->statement_ = std::move(*st);
  return s;
}

base::Result<void> FsSelect::Open(std::unique_ptr<ReadCloser> stream, unsigned parsers) {
  reader_ = std::make_unique<csv::Reader>(std::move(stream), csv::ReaderArgs::Defaults(), parsers);
  // The WHERE test runs on the parser tasks, in parallel; rows reach this task only when they
  // pass, and the first failing row's error comes after the rows before it, as it would here.
  if (statement_->WhereIsParallel()) {
    whereInReader_ = true;
    const sql::SelectStatement* st = statement_.get();
    reader_->setFilter([st](const sql::Record& r) { return st->isPassingWhereClause(r); });
  }
  if (auto r = reader_->Start(); !r) {
    (void)reader_->Close();
    reader_.reset();
    return r;
  }
  return {};
}

base::Result<void> FsSelect::Close() {
  if (!reader_) return {};
  auto r = reader_->Close();
  return r;
}

ChannelPtr<SelectResult> FsSelect::Evaluate(std::function<void()> onDone) {
  auto out = MakeChannel<SelectResult>(kSelectQueueCapacity);
  std::thread([self = shared_from_this(), out, onDone = std::move(onDone)] {
    self->evaluate(out);
    if (onDone) onDone();
    out->close();
  }).detach();
  return out;
}

void FsSelect::evaluate(const ChannelPtr<SelectResult>& out) {
  sql::SelectStatement& st = *statement_;
  std::optional<base::Error> final;
  csv::Record row;
  if (!reader_) {
    final = base::Error("query is not open");
  } else if (st.IsAggregated()) {
    // Aggregates see every row that passes WHERE; one row comes out at the end.
    if (st.limitValue == 0) return;
    for (;;) {
      auto r = reader_->Read();
      if (!r) {
        final = std::move(r.error());
        break;
      }
      if (auto e = st.EvalFrom("csv", **r); !e) {
        final = std::move(e.error());
        break;
      }
      auto pass = whereInReader_ ? base::Result<bool>(true) : st.isPassingWhereClause(**r);
      if (!pass) {
        final = std::move(pass.error());
        break;
      }
      if (*pass) {
        if (auto e = st.AggregateRow(**r); !e) {
          final = std::move(e.error());
          break;
        }
      }
      if (out->cancelled()) return;
    }
    if (final && sql::IsEof(*final)) {
      final.reset();
      csv::Record empty;
      if (auto e = st.AggregateResult(empty, row); !e) {
        final = std::move(e.error());
      } else if (!out->send(SelectResult{row.take(), std::nullopt})) {
        return;
      }
    }
  } else {
    for (;;) {
      if (st.LimitReached()) break;
      auto r = reader_->Read();
      if (!r) {
        final = std::move(r.error());
        break;
      }
      if (auto e = st.EvalFrom("csv", **r); !e) {
        final = std::move(e.error());
        break;
      }
      if (st.SelectsAll()) {
        // The row goes out as it came in: its texts are copied once, into the result.
        auto pass = whereInReader_ ? base::Result<bool>(true) : st.isPassingWhereClause(**r);
        if (!pass) {
          final = std::move(pass.error());
          break;
        }
        if (!*pass) continue;
        st.CountOutput();
        if (!out->send(SelectResult{(*r)->GetRecord(), std::nullopt})) return;
        continue;
      }
      auto pass = st.Eval(**r, row, whereInReader_);
      if (!pass) {
        final = std::move(pass.error());
        break;
      }
      if (*pass && !out->send(SelectResult{row.take(), std::nullopt})) return;
    }
  }
  if (final && !sql::IsEof(*final)) (void)out->send(SelectResult{{}, std::move(final)});
}

}  // namespace kelv::client::fs
