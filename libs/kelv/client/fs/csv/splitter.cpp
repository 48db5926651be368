// The splitter task: cuts the input into blocks that end at a record's end, several blocks to an
// item, and hands the items out in order to the consumer and to the parser tasks. Over a regular
// file it only guesses each block's end at the first line feed after its 131,072 bytes and hands
// out offsets; when a parser task finds a guess wrong, it splits again from there the sequential
// way.
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csv/split.hpp"

namespace kelv::client::fs::csv {

namespace {

// The error of a record longer than the limit, which starts at `recordStart` of `out`; its line
// counted from the block's start at `blockStart`, as the parser counts the lines of its errors.
base::Error recordTooLong(std::string_view out, std::size_t blockStart, std::size_t recordStart) {
  const auto line = 1 + std::count(out.begin() + static_cast<std::ptrdiff_t>(blockStart),
                                   out.begin() + static_cast<std::ptrdiff_t>(recordStart), '\n');
  return sql::S3Error(sql::Code::CSVParsingError,
                      fmt::format("record on line {}: longer than the limit of {} bytes", line,
                                  Reader::kMaxRecordSize));
}

}  // namespace

base::Result<void> Reader::nextSplit(std::string& out, std::size_t size) {
  const std::size_t start = out.size();
  if (out.capacity() < start + size) out.reserve(std::max(start + size + 1024, 2 * out.capacity()));
  if (auto r = buf_->readFull(out, size); !r) return r;
  const std::string_view block = std::string_view(out).substr(start);
  bool quoted = false;
  SplitState st = blockStart(quote_, escape_, comma_, comment_, quoted);
  // Where the record that the block's end falls in starts.
  std::size_t recordStart = start;
  if (!quoted || block.find(st.quote()) == std::string::npos) {
    // No quote: a record ends at the next line feed, and only the line after the last line feed
    // matters.
    const std::size_t nl = block.rfind('\n');
    if (nl != std::string::npos) recordStart = start + nl + 1;
    if (quoted) st.feed(block.substr(recordStart - start), false);
  } else if (const std::size_t end = st.feedToLastEnd(block); end != std::string::npos) {
    recordStart = start + end;
  }
  if (size == 0) st.s = SplitState::LineStart;
  // The record goes on past the block: it is taken whole, up to the limit.
  auto tooLong = [&](std::size_t recordEnd) { return recordEnd - recordStart > kMaxRecordSize; };
  for (;;) {
    const std::string_view avail = buf_->peek();
    if (avail.empty()) {
      if (tooLong(out.size())) break;
      return buf_->end();
    }
    const std::size_t n = st.feed(avail, true);
    if (n != std::string_view::npos) {
      if (tooLong(out.size() + n - 1)) break;
      out.append(avail.substr(0, n));
      buf_->consume(n);
      return {};
    }
    if (tooLong(out.size() + avail.size())) break;
    out.append(avail);
    buf_->consume(avail.size());
  }
  // The block keeps its whole records; what follows them is not read on.
  base::Error e = recordTooLong(out, start, recordStart);
  out.resize(recordStart);
  return std::unexpected(std::move(e));
}

std::optional<std::int64_t> Reader::lineEndFrom(std::int64_t from, std::string& buf) const {
  buf.resize(4096);
  for (std::int64_t at = from; at < fileEnd_;) {
    if (at - from > static_cast<std::int64_t>(kMaxRecordSize)) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), fileEnd_ - at));
    const ssize_t r = readAt(fileFd_, buf.data(), n, at);
    if (r <= 0) return std::nullopt;
    if (const void* lf = std::memchr(buf.data(), '\n', static_cast<std::size_t>(r)))
      return at + (static_cast<const char*>(lf) - buf.data()) + 1;
    at += r;
  }
  return fileEnd_;
}

std::shared_ptr<Reader::Item> Reader::guessItem(std::int64_t& pos, std::uint64_t round,
                                                std::string& buf) const {
  auto item = std::make_shared<Item>();
  item->fromFile = true;
  item->round = round;
  item->start = pos;
  do {
    // As the sequential split ends a block: at the first line feed from its 131,072nd byte on.
    const std::optional<std::int64_t> end =
        pos + static_cast<std::int64_t>(kBlockSize) >= fileEnd_
            ? fileEnd_
            : lineEndFrom(pos + static_cast<std::int64_t>(kBlockSize), buf);
    if (!end) break;
    item->ends.push_back(static_cast<std::size_t>(*end - item->start));
    pos = *end;
    if (pos >= fileEnd_) item->err = sql::EofError();
  } while (pos < fileEnd_ && pos - item->start < static_cast<std::int64_t>(
                                                     fewKept_.load() ? kFileItemSize : kItemSize));
  if (item->ends.empty()) return nullptr;
  return item;
}

void Reader::splitter(std::shared_ptr<Item> item) {
  std::uint64_t round = 0;
  std::int64_t pos = fileBegin_ + static_cast<std::int64_t>(buf_->taken());
  bool guessing = fileFd_ >= 0, guessed = false, seek = false;
  std::string buf;
  // Whether the item handed out last ends the input, as made here (once out, a parser task may
  // change its error).
  bool ended = false;
  auto give = [&](const std::shared_ptr<Item>& it) {
    ended = it->err.has_value();
    return handOut(it);
  };
  bool go = give(item);
  while (go) {
    if (ended) {
      // Without guesses in flight this is the end. Else a guess before it may still turn out
      // wrong: the rest is split again then.
      if (!guessed) break;
      std::unique_lock lk(resplitMu_);
      resplitCv_.wait(lk, [&] { return stop_.load() || round_.load() != round; });
      if (stop_.load()) break;
    }
    if (round_.load() != round) {
      std::lock_guard lk(resplitMu_);
      round = round_.load();
      pos = resplitAt_;
      guessing = false;
      seek = true;
    }
    if (guessing) {
      item = guessItem(pos, round, buf);
      if (item) {
        guessed = true;
        go = give(item);
        continue;
      }
      // What cannot be read here is read (and its error reported) the sequential way.
      guessing = false;
      seek = true;
    }
    if (seek) {
      // Sequentially from `pos`, through the stream (and so with its errors).
      seek = false;
      buf_ = std::make_unique<BufIn>(*input_);
      if (::lseek(fileFd_, static_cast<off_t>(pos), SEEK_SET) < 0) {
        item = std::make_shared<Item>();
        item->round = round;
        item->err = base::fail("lseek", errno).error();
        go = give(item);
        continue;
      }
    }
    // Several blocks travel as one item: each hand-over between the tasks costs a wake-up.
    item = std::make_shared<Item>();
    item->round = round;
    item->block = takeBuffer();
    item->block.clear();
    do {
      auto r = nextSplit(item->block, kBlockSize);
      item->ends.push_back(item->block.size());
      if (!r) {
        item->err = r.error();
        break;
      }
    } while (item->block.size() < kItemSize && !stop_.load());
    go = give(item);
  }
  queue_->close();
  input2_->close();
}
}  // namespace kelv::client::fs::csv
