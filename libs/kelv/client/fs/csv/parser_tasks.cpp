// The parser tasks: each takes items from the splitter, parses their blocks (each block on its
// own, so line numbers in errors count from a block's start), tests the rows against the query's
// filter where it can and hands the rows it keeps to the consumer. A task reads the blocks of a
// regular file itself, at their offsets, and checks a guessed block end that has quotes in it.
#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csv/split.hpp"
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace kelv::client::fs::csv {

namespace csvp = kelv::csvparser;
using sql::Code;
using sql::S3Error;

void Reader::parseFileItem(Item& item, std::string& buf,
                           const std::function<bool(std::string_view)>& parse) {
  bool quoted = false;
  const SplitState start = blockStart(quote_, escape_, comma_, comment_, quoted);
  std::int64_t from = item.start;
  for (std::size_t j = 0; j < item.ends.size(); ++j) {
    const std::int64_t to = item.start + static_cast<std::int64_t>(item.ends[j]);
    const std::size_t len = static_cast<std::size_t>(to - from);
    ssize_t got = 0;
    buf.resize_and_overwrite(len, [&](char* p, std::size_t) {
      got = readAt(fileFd_, p, len, from);
      return got < 0 ? 0 : static_cast<std::size_t>(got);
    });
    // The guess holds when the block has no quote character, and for the file's last block.
    bool right = got == static_cast<ssize_t>(len);
    if (right && quoted && to < fileEnd_ && buf.find(start.quote()) != buf.npos) {
      SplitState st = start;
      st.feed(std::string_view(buf).substr(0, kBlockSize), false);
      right = st.feed(std::string_view(buf).substr(kBlockSize), true) == len - kBlockSize;
    }
    if (!right) {
      // Split again from this block on.
      item.ends.resize(j);
      item.err.reset();
      item.resplitAt = from;
      return;
    }
    if (!parse(buf)) return;
    from = to;
  }
}

void Reader::parser() {
  const csvp::Delimiters delims = delimiters();
  const char32_t comma = delims.Comma;
  const std::u32string& quote = delims.Quote;
  const char32_t comment = csvp::DecodeRune(comment_).cp;
  // Blocks without a quote character are split with byte searches, where the delimiters are
  // single bytes the parser would accept.
  const bool byteDelims = comma < 0x80 && comment < 0x80 && comma != comment &&
                          csvp::ValidDelim(comma) && (comment == 0 || csvp::ValidDelim(comment));
  const int quoteByte = quote.empty() ? -1 : quote[0] < 0x80 ? static_cast<int>(quote[0]) : -2;
  Record rec;
  std::vector<std::string_view> fields;
  // This task's, for the blocks it reads from the file: made once, large enough for most blocks
  // (growing it would map and unmap memory, which every other task pays for).
  std::string fileBuf;
  if (fileFd_ >= 0) fileBuf.reserve(2 * kBlockSize);
  for (;;) {
    auto got = input2_->recv();
    if (!got) return;
    std::shared_ptr<Item> item = std::move(*got);
    auto rows = takeRows();
    if (item->round != round_.load()) {
      // A guess the consumer already knows to be wrong: it drops the item.
      rows->clear();
      (void)item->dst->send(std::move(rows));
      continue;
    }
    std::size_t n = 0;
    // Tests one parsed row and keeps it when it passes; false ends the block with its error.
    auto take = [&](std::span<const std::string_view> f) {
      if (filter_) {
        sql::Verdict v = fieldFilter_ ? fieldFilter_->Test(f) : sql::Verdict::Undecided;
        if (v == sql::Verdict::False) return true;
        if (v == sql::Verdict::Undecided) {
          // Tested where the parser left it; only a row that is kept is copied.
          rec.bind(&names_, f);
          auto keep = filter_(rec);
          if (!keep) {
            item->err = std::move(keep.error());
            return false;
          }
          if (!*keep) return true;
        }
      }
      if (n == rows->size()) rows->emplace_back();
      auto& row = (*rows)[n];
      row.resize(f.size());
      for (std::size_t i = 0; i < f.size(); ++i) row[i].assign(f[i]);
      ++n;
      return true;
    };
    // Parses one block (each on its own, as line numbers in errors count from a block's start);
    // false once the block ended with an error.
    auto parseBlock = [&](std::string_view block) {
      if (block.empty()) return true;
      if (byteDelims && quoteByte != -2 &&
          (quoteByte < 0 || block.find(static_cast<char>(quoteByte)) == block.npos)) {
        const int commentByte = comment == 0 ? -1 : static_cast<int>(comment);
        auto records = [&](std::string_view lines) {
          return ForEachUnquotedRecord(lines, static_cast<char>(comma), commentByte, fields, take);
        };
        // Only lines holding the text can pass: the others are not split at all.
        if (!required_.empty()) return ForEachLineWith(block, required_, records);
        return records(block);
      }
      csvp::Reader p = recordParser(block);
      p.ReuseRecord = true;
      csvp::Reader::Result res;
      for (;;) {
        p.Read(res);
        if (res.eof) return true;
        if (!res.ok()) {
          item->err = S3Error(Code::CSVParsingError, {}, base::Error(res.errorText()));
          return false;
        }
        if (!take(std::span<const std::string_view>(res.fields))) return false;
      }
    };
    if (item->fromFile) {
      parseFileItem(*item, fileBuf, parseBlock);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        kept += sizeof(std::vector<std::string>);
        for (const std::string& f : (*rows)[i]) kept += sizeof(std::string) + f.size();
      }
      fewKept_.store(kept * 16 < (item->ends.empty() ? 0 : item->ends.back()));
    } else {
      std::size_t from = 0;
      for (const std::size_t end : item->ends) {
        const std::string_view block = std::string_view(item->block).substr(from, end - from);
        from = end;
        if (!parseBlock(block)) break;
      }
      giveBuffer(std::move(item->block));
      item->block = std::string();
    }
    rows->resize(n);
    (void)item->dst->send(std::move(rows));
  }
}
}  // namespace kelv::client::fs::csv
