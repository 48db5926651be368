/*
 * Feeds hand-built event stream messages to SendSelectRows and checks the rows and the error text
 * that come out. The frame builders of testframes make the wire, select() decodes it and collects
 * the results, and tables of cases hold what to expect. Decoding has finished before the first
 * result is taken, so a case runs on one thread and depends on a queue large enough for its rows.
 */
#include "libs/kelv/client/s3/event_stream.hpp"

#include <gtest/gtest.h>

#include "libs/kelv/client/s3/event_frames_testing.hpp"

namespace kelv::client::s3 {
namespace {

using testframes::End;
using testframes::Event;
using testframes::Frame;
using testframes::Records;

// What a wire came to: the records received before the end or the error, and the error's text,
// empty if there was none.
struct Rows {
  std::vector<std::vector<std::string>> rows;
  std::string error;
};

Rows select(const std::string& wire) {
  StringReader src(wire);
  // Nothing receives while SendSelectRows runs, so the capacity must exceed the rows of the
  // largest case, 300 here.
  auto q = MakeChannel<SelectResult>(100000);
  SendSelectRows(src, *q, Context());
  // Without the close, the recv after the last result would wait for more instead of ending the
  // loop.
  q->close();
  Rows out;
  while (auto r = q->recv()) {
    if (r->Err) {
      out.error = r->Err->text();
      EXPECT_TRUE(r->Record.empty());
      EXPECT_FALSE(q->recv()) << "nothing after an error";
      break;
    }
    out.rows.push_back(r->Record);
  }
  return out;
}

TEST(EventStream, RecordsFormOneByteStream) {
  std::string many;
  // One message per row, from "0,x" to "299,x", so row 299 shows that none was lost or reordered
  // on the way.
  for (int i = 0; i < 300; ++i) many += Records(std::to_string(i) + ",x\n");
  // Messages without rows, put between or after the record messages: they must neither add a row
  // nor disturb one that is still incomplete.
  const std::string stats =
      Event("Stats", "<Stats/>") + Event("Progress", "<Progress/>") + Event("Cont", "");
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"row split across frames",
       Records("a,b\nc,") + Records("d\n") + stats + End(),
       {{"a", "b"}, {"c", "d"}}},
      {"CR LF rows and quotes",
       Records("\"x,y\",2\r\n3,\"q\"\"\"\r\n") + End(),
       {{"x,y", "2"}, {"3", "q\""}}},
      {"trailing empty line", Records("a,b\n\n") + End(), {{"a", "b"}}},
      {"empty Records only", Records("") + stats + End(), {}},
      {"nothing after End is read", Records("1,2\n") + End() + "garbage", {{"1", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = select(c.wire);
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.rows, c.rows) << c.what;
  }
  auto got = select(many + End());
  ASSERT_EQ(got.rows.size(), 300u);
  EXPECT_EQ(got.rows[299], (std::vector<std::string>{"299", "x"}));
}

TEST(EventStream, BrokenStreamsEndInOneError) {
  std::string badPrelude = Records("a\n");
  // The prelude is two lengths of four bytes and their checksum in bytes 8 to 11. Changing byte 9
  // leaves the lengths right and breaks just the checksum.
  badPrelude[9] ^= 1;
  std::string badMessage = Records("a\n");
  // The last four bytes are the message checksum, so size - 6 is the "a" of the payload "a\n": the
  // prelude still matches and the message does not.
  badMessage[badMessage.size() - 6] ^= 1;
  const std::string whole = Records("a,b\n") + End();
  // A total length far beyond the limit, under a matching prelude checksum.
  const std::string huge = testframes::Prelude(0x7f000000u, 0) + Records("a\n").substr(12);
  struct Case {
    const char* what;
    std::string wire;
    std::string error;
    // Rows that must still arrive before the error: what was complete by then is delivered.
    std::size_t rows;
  } cases[] = {
      {"error event",
       Records("a,b\n") + Frame({{":message-type", "error"},
                                 {":error-code", "InternalError"},
                                 {":error-message", "We encountered an internal error."}},
                                ""),
       "InternalError: We encountered an internal error.", 1},
      {"bad prelude checksum", badPrelude,
       "select: malformed event stream: prelude checksum mismatch", 0},
      {"bad message checksum", badMessage,
       "select: malformed event stream: message checksum mismatch", 0},
      {"cut inside a message", whole.substr(0, whole.size() - 3),
       "select: event stream cut inside a message", 1},
      {"cut inside a prelude", whole.substr(0, 5), "select: event stream cut inside a message", 0},
      {"no End", Records("a,b\n"), "select: event stream ended before its End event", 1},
      {"message too large", huge,
       "select: malformed event stream: message length 2130706432 with headers length 0", 0},
      {"ragged rows", Records("a,b\na\n") + End(), "", 1},
  };
  for (const auto& c : cases) {
    auto got = select(c.wire);
    // An empty expectation stands for some error whose wording is not fixed here.
    if (c.error.empty()) {
      EXPECT_NE(got.error, "") << c.what;
    } else {
      EXPECT_EQ(got.error, c.error) << c.what;
    }
    EXPECT_EQ(got.rows.size(), c.rows) << c.what;
  }
}

TEST(EventStream, HeaderTypesAreSkippedByTheirSize) {
  // A message with every header type before the event type still yields its payload.
  std::string headers;
  // Writes a header up to its type byte: name length, name, type. The caller appends the value,
  // whose size depends on the type.
  auto name = [&](const std::string& n, char type) {
    headers += static_cast<char>(n.size());
    headers += n;
    headers += type;
  };
  // Type 0 is a boolean true, held in the type itself, so no value bytes follow.
  name("t", 0);
  name("b", 2), headers += 'x';
  name("i", 4), headers += std::string(4, '\0');
  name("u", 9), headers += std::string(16, '\0');
  // Types 6 and 7 carry a two-byte big-endian length first: 0 2 and two bytes make 4, 0 7 and
  // "Records" make 9. The counts are spelled out because the literals start with a zero byte.
  name("s", 6), headers += std::string("\0\2zz", 4);
  name(":event-type", 7), headers += std::string("\0\7Records", 9);
  auto got = select(testframes::RawFrame(headers, "1,2\n") + End());
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.rows, (std::vector<std::vector<std::string>>{{"1", "2"}}));
  // A one-letter name with type 12, which has no known size: the decoder cannot step over it and
  // must stop.
  auto bad = select(testframes::RawFrame(std::string("\1t\x0c", 3), "") + End());
  EXPECT_EQ(bad.error, "select: malformed event stream: header value type 12");
}

}  // namespace
}  // namespace kelv::client::s3
