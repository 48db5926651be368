// The splitter task: cuts the input into blocks that end at a record's end, several blocks to an
// item, and hands the items out in order to the consumer and to the parser tasks. Over a regular
// file it only guesses each block's end at the first line feed after its 131,072 bytes and hands
// out offsets; when a parser task finds a guess wrong, it splits again from there the sequential
// way.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csv/split.hpp"

namespace kelv::client::fs::csv {

base::Result<void> Reader::nextSplit(std::string& out, std::size_t size) {
  const std::size_t start = out.size();
  if (out.capacity() < start + size) out.reserve(std::max(start + size + 1024, 2 * out.capacity()));
  if (auto r = buf_->readFull(out, size); !r) return r;
  const std::string_view block = std::string_view(out).substr(start);
  bool quoted = false;
  SplitState st = blockStart(quote_, escape_, comma_, comment_, quoted);
  if (!quoted) {
    // No quoting: a record ends at the next line feed.
  } else if (block.find(st.quote()) == std::string::npos) {
    // Without quotes only the line after the last line feed matters.
    const std::size_t nl = block.rfind('\n');
    st.feed(block.substr(nl == std::string::npos ? 0 : nl + 1), false);
  } else {
    st.feed(block, false);
  }
  if (size == 0) st.s = SplitState::LineStart;
  for (;;) {
    const std::string_view avail = buf_->peek();
    if (avail.empty()) return buf_->end();
    const std::size_t n = st.feed(avail, true);
    if (n != std::string_view::npos) {
      out.append(avail.substr(0, n));
      buf_->consume(n);
      return {};
    }
    out.append(avail);
    buf_->consume(avail.size());
  }
}

std::optional<std::int64_t> Reader::lineEndFrom(std::int64_t from, std::string& buf) const {
  buf.resize(4096);
  for (std::int64_t at = from; at < fileEnd_;) {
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
