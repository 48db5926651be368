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
    const sql::SelectStatement* st = statement_.get();
    reader_->setFilter([st](const sql::Record& r) { return st->isPassingWhereClause(r); });
    // Most clauses compare columns with constants: those rows are decided on the field texts.
    reader_->setFieldFilter(sql::FieldFilter::Compile(*statement_->selectAST->Where));
  }
  if (auto r = reader_->Start(); !r) {
    (void)reader_->Close();
    reader_.reset();
    return r;
  }
  whereInReader_ = reader_->filtering();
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
  // Result rows go out in batches, each one slot of the queue: the rows at hand, up to a bound,
  // sent before the reader would wait for its tasks. A hand-over costs far more than a row.
  std::vector<SelectResult> batch;
  auto flush = [&] {
    if (batch.empty()) return true;
    const bool ok = static_cast<bool>(out->sendBatch(std::move(batch)));
    batch = {};
    return ok;
  };
  auto emit = [&](SelectResult r) {
    batch.push_back(std::move(r));
    return (batch.size() < kBatchRows && reader_->buffered() > 0) || flush();
  };
  // The next row, with the FROM clause evaluated on it.
  auto next = [&]() -> base::Result<const csv::Record*> {
    auto r = reader_->Read();
    if (!r) return r;
    if (auto e = st.EvalFrom("csv", **r); !e) return std::unexpected(std::move(e.error()));
    return r;
  };
  // Whether a row passes WHERE, unless the parser tasks tested it already.
  auto passes = [&](const csv::Record& r) {
    return whereInReader_ ? base::Result<bool>(true) : st.isPassingWhereClause(r);
  };
  if (!reader_) {
    final = base::Error("query is not open");
  } else if (st.IsAggregated()) {
    // Aggregates see every row that passes WHERE; one row comes out at the end.
    if (st.limitValue == 0) return;
    for (;;) {
      auto r = next();
      if (!r) {
        final = std::move(r.error());
        break;
      }
      auto pass = passes(**r);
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
      auto r = next();
      if (!r) {
        final = std::move(r.error());
        break;
      }
      if (st.SelectsAll()) {
        // The row goes out as it came in: its texts are copied once, into the result.
        auto pass = passes(**r);
        if (!pass) {
          final = std::move(pass.error());
          break;
        }
        if (!*pass) continue;
        st.CountOutput();
        if (!emit(SelectResult{(*r)->GetRecord(), std::nullopt})) return;
        continue;
      }
      auto pass = st.Eval(**r, row, whereInReader_);
      if (!pass) {
        final = std::move(pass.error());
        break;
      }
      if (*pass && !emit(SelectResult{row.take(), std::nullopt})) return;
    }
  }
  if (final && !sql::IsEof(*final)) batch.push_back(SelectResult{{}, std::move(final)});
  (void)flush();
}

}  // namespace kelv::client::fs
