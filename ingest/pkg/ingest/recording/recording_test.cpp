/*
 * Drives recording segments against a fake dispatcher and compares the keys, metadata, bodies and
 * order of the objects that reach it, along with error texts and log lines. Chunks enter through
 * AddChunk, AddChunkFd or Admit; the segment picks or starts a storage slice, and the slice
 * decides the key. Slices and last seen indexes carry over from one chunk to the next, so tables
 * whose rows must not affect each other build a new segment for each row. The first accepted chunk
 * also starts a slice, which puts an attributes and an index object ahead of the chunk; tests
 * interested only in later objects drain those first. Expected log lines begin with the syslog
 * priority: 3 for errors, 4 for warnings, 7 for debug.
 */
#include "ingest/pkg/ingest/recording/recording.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "ingest/pkg/ingest/recording/fake_dispatcher_testing.hpp"
#include "ingest/pkg/ingest/recording/id_check.hpp"

namespace kelv::ingest {
namespace {

using namespace kelv::ingest::testing;

// Id, channel, MIME type and chunk duration come first and media properties last; these values
// come back as 1_channel, 1_mimetype and 1_chunkduration in the attributes objects checked below.
const track kVideo{"1", "1", "video/x", 2, false, {}};

// One recording with one segment and the dispatcher that receives its objects. The recording gets
// no lookup for threads that may not wait, so the tests of that road build their own.
struct World {
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  RecordingPtr recording;
  RecordingSegmentPtr segment;
  TempDir dir;

  // With the default start and period the first slice ends exactly at midnight UTC, so a roll-over
  // also shows up as a new date in the key. The results are dereferenced unchecked, so the track
  // ids passed in must be ones that CheckId accepts.
  explicit World(std::string start = "20240131T230000.000Z", std::int64_t period = 3600,
                 std::vector<track> tracks = {kVideo}, Metadata metadata = {}) {
    recording = *Recording::New("R", "dest", fixed(dispatcher), 168, period);
    segment = *RecordingSegment::CreateRecordingSegment(recording, "seg1", start, "cam",
                                                        std::move(metadata), tracks);
  }
  // A chunk file named after its start, holding its own name.
  base::Result<bool> add(const std::string& start, const std::string& stop, std::int32_t index,
                         const std::string& trackid = "1") {
    // The body repeats the start time, so a test can tell which chunk an object came from. Two
    // calls with the same start and index write the same file again with the same content.
    std::string path = dir.file(start + "-" + std::to_string(index), "body " + start);
    return segment->AddChunk(start, stop, trackid, index, path, "");
  }
  // Leaves the objects with the dispatcher, unlike take(), and drops the attributes and index
  // objects, so a count is not disturbed by a slice that starts or stops.
  std::vector<Handed> chunks() {
    std::vector<Handed> out;
    for (auto& h : dispatcher->all()) {
      if (h.kind == "chunk") out.push_back(h);
    }
    return out;
  }
};

// An id is judged level by level between slashes: a level may not be empty, "." or "..", hold a
// control byte, or exceed 255 bytes. The limit is not on the whole id: 255 bytes plus "/y" makes
// 257 and passes, while a single level of 256 fails.
TEST(IdCheck, RefusesIdsThatBreakKeyLevels) {
  struct Row {
    std::string id;
    bool ok;
  };
  // The id with a NUL byte needs its explicit length; built from the bare literal it would end at
  // the NUL and become the valid id "a".
  const Row rows[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"./a", false},
      {"a/.", false},
      {"a/b", true},
      {"cam-1", true},
      {"...", true},
      {"a b", true},
      {std::string(255, 'x') + "/y", true},
      {"a/" + std::string(256, 'x'), false},
  };
  for (const auto& r : rows) {
    auto got = CheckId("track id", r.id);
    EXPECT_EQ(got.has_value(), r.ok) << r.id;
    if (!got) {
      EXPECT_TRUE(got.error().text().starts_with("track id '")) << got.error().text();
      // The error quotes the refused id, and a raw newline in it would split one error or log line
      // in two.
      EXPECT_EQ(got.error().text().find('\n'), std::string::npos);
    }
  }
  // Nothing is handed over here, so a lookup made from a null dispatcher is enough.
  EXPECT_FALSE(Recording::New("../x", "d", fixed(nullptr), 1, 1));
  auto rec = *Recording::New("R", "d", fixed(nullptr), 1, 1);
  // The valid track comes first to show that a single bad id refuses the whole segment, and that
  // the error names the bad one.
  auto seg = RecordingSegment::CreateRecordingSegment(
      rec, "s", "", "", {}, {kVideo, track{"a/../../etc", "1", "v", 1, false, {}}});
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().text(),
            "track id 'a/../../etc' cannot be used in an object key: it has an empty, \".\" or "
            "\"..\" level");
  // Chunk keys are the slice prefix, the track id and the times, while the slice's own attributes
  // object is the prefix plus "/attributes". A track with this id, or with it as first level,
  // would put its chunks below the key of that object.
  for (const char* id : {"attributes", "attributes/x"}) {
    auto a = RecordingSegment::CreateRecordingSegment(rec, "s", "", "", {},
                                                      {track{id, "1", "v", 1, false, {}}});
    ASSERT_FALSE(a) << id;
    EXPECT_EQ(a.error().text(),
              std::string("track id '") + id +
                  "' cannot be used in an object key: it is the slice's attributes object");
  }
}

// The hash runs over values alone, without names or separators, taken in the order of their keys.
// For kVideo that is channel 1, chunkduration 2 and mimetype video/x, hence the input "12video/x".
// The result is the base64 text of the digest without padding.
TEST(Attrid, Vectors) {
  struct Row {
    const char* name;
    std::vector<track> tracks;
    Metadata metadata;
    std::string attrid;
  };
  // The tracks of the fourth row are declared as b, a but hashed as a, b, giving "23x/a" and then
  // "14y/b". In the last row fps sorts between chunkduration and mimetype, so the track gives
  // "1225video/x". Changing the order or adding a separator would change the attrid of unchanged
  // metadata.
  const Row rows[] = {
      {"empty input", {}, {}, "1B2M2Y8AsgTpgAmY7PhCfg"},
      {"12video/x, triggertime left out",
       {kVideo},
       {{"triggertime", "9"}},
       "/nAq3P1GhYoR6hzebWnupQ"},
      {"media property replaces the MIME type",
       {track{"1", "1", "video/x", 2, false, {{"mimetype", "audio/y"}}}},
       {},
       "qFmo/LdtBJ21EPXgcNAHew"},
      {"tracks by id, values by key",
       {track{"b", "1", "y/b", 4, true, {}}, track{"a", "2", "x/a", 3, false, {}}},
       {{"triggertime", "z"}, {"k", "v1"}},
       "3Gbk/AOolm5DQ0CFTcafXQ"},
      {"media property sorts among the fixed keys",
       {track{"1", "1", "video/x", 2, false, {{"fps", "25"}}}},
       {{"version", "7"}, {"location", "hall"}},
       "wZY4V4dPUz9p4+4BWkNkyQ"},
  };
  for (const auto& r : rows) {
    auto rec = *Recording::New("R", "d", fixed(nullptr), 1, 1);
    auto seg = *RecordingSegment::CreateRecordingSegment(rec, "s", "", "", r.metadata, r.tracks);
    EXPECT_EQ(seg->GetAttrid(), r.attrid) << r.name;
  }
  LogCapture log;
  auto rec = *Recording::New("R", "d", fixed(nullptr), 1, 1);
  (*RecordingSegment::CreateRecordingSegment(rec, "s", "", "", {}, {}))->GetAttrid();
  // The hash line shows the hex of the base64 text.
  EXPECT_TRUE(log.has("<7>GetAttrid\n<7>  Hash: '3142324d325938417367547067416d59375068436667'\n"))
      << log.text();
}

// Media properties are laid over the fixed entries, so the property chunkduration "9" replaces the
// declared -40. With true each name gets the track id and an underscore in front, which keeps the
// entries of several tracks apart within one attributes object.
TEST(TrackMetadata, FixedEntriesThenMediaProperties) {
  track t{"2", "left", "audio/x", -40, false, {{"chunkduration", "9"}, {"rate", "48k"}}};
  EXPECT_EQ(
      t.getAttributes(false),
      (Metadata{
          {"channel", "left"}, {"mimetype", "audio/x"}, {"chunkduration", "9"}, {"rate", "48k"}}));
  EXPECT_EQ(t.getAttributes(true), (Metadata{{"2_channel", "left"},
                                             {"2_mimetype", "audio/x"},
                                             {"2_chunkduration", "9"},
                                             {"2_rate", "48k"}}));
  // The keys come back in unsigned byte order: "B" (0x42), "a" (0x61), "b" (0x62), then the
  // two-byte letter starting with 0xC3. A comparison of signed chars would put that letter first,
  // and a locale-aware one would not keep "B" ahead of "a".
  EXPECT_EQ(getKeysFromMap({{"b", ""}, {"\xc3\xa4", ""}, {"B", ""}, {"a", ""}}),
            (std::vector<std::string>{"B", "a", "b", "\xc3\xa4"}));
}

// The date level comes from the start of the slice, so a chunk that ends on 1 February still lies
// under 20240131. It starts 59 minutes 59.123 seconds into the slice, inside the 3600 second
// period.
TEST(Keys, ChunkAcrossMidnight) {
  World w("20240131T230000.000Z");
  ASSERT_TRUE(w.add("20240131T235959.123Z", "20240201T000001.123Z", 1));
  auto c = w.chunks();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(
      c[0].key,
      "kelv-storage/recordings/20240131/R/20240131230000000/1/20240131235959123-20240201000001123");
  EXPECT_EQ(c[0].metadata,
            (Metadata{{"Starttime", "20240131235959123"}, {"Stoptime", "20240201000001123"}}));
  EXPECT_EQ(c[0].body, "body 20240131T235959.123Z");
  // The size announced to the dispatcher must match the bytes it then reads.
  EXPECT_EQ(c[0].size, static_cast<std::int64_t>(c[0].body.size()));
}

// One recording segment's whole life: slice start, a chunk at exactly the period, a roll-over, a
// late chunk for the older slice, a chunk exactly at the older slice's stop, and the stop.
TEST(RecordingLife, EveryObjectKeyByKey) {
  // The metadata covers three cases at once: triggertime is written but not hashed, version
  // collides with a built-in entry, and location is plain extra data.
  World w("20240131T230000.000Z", 3600, {track{"1", "1", "video/x", 2, false, {{"fps", "25"}}}},
          {{"triggertime", "t0"}, {"version", "7"}, {"location", "hall"}});
  LogCapture log;
  // The value of an accepted chunk is false, so it is compared explicitly here. ASSERT_TRUE on a
  // result, as in the next lines, only asks whether it holds a value rather than an error.
  ASSERT_EQ(w.add("20240131T230000.000Z", "20240131T230002.000Z", 1), false);
  // 23:00:00.000 plus 3600 seconds is 00:00:00.000, which still belongs to the first slice; the
  // following chunk at 00:00:00.001 is past the period and starts the second slice at its own
  // start time.
  ASSERT_TRUE(w.add("20240201T000000.000Z", "20240201T000002.000Z", 2));
  ASSERT_TRUE(w.add("20240201T000000.001Z", "20240201T000002.001Z", 3));
  ASSERT_TRUE(w.add("20240131T233000.000Z", "20240131T233002.000Z", 2));      // late, index reused
  // 01:00:00.001 at +0100 is 00:00:00.001 UTC. That instant is both the stop of the first slice
  // and the start of the second, and the newer slice wins.
  ASSERT_TRUE(w.add("20240201T010000.001+0100", "20240201T000000.500Z", 4));  // at S0's stop
  ASSERT_TRUE(w.segment->StopSegment("20240201T003000.000Z"));

  const std::string s0 = "kelv-storage/recordings/20240131/R/20240131230000000";
  const std::string s1 = "kelv-storage/recordings/20240201/R/20240201000000001";
  const std::string i0 = "kelv-storage/index/in/R_20240131230000000.csv";
  const std::string i1 = "kelv-storage/index/in/R_20240201000000001.csv";
  struct Want {
    std::string kind, key;
    int slice;             // whose upload settings
    std::string stoptime;  // index objects
  };
  // Order is part of the contract: a slice's attributes and index come before its first chunk, and
  // a roll-over first writes the older slice's index again, now with a stop time equal to the new
  // slice's start. The late chunk goes to the older slice without another write of that index.
  const std::vector<Want> want = {
      {"attributes", s0 + "/attributes", 0, ""},
      {"index", i0, 0, ""},
      {"chunk", s0 + "/1/20240131230000000-20240131230002000", 0, ""},
      {"chunk", s0 + "/1/20240201000000000-20240201000002000", 0, ""},
      {"index", i0, 0, "20240201000000001"},
      {"attributes", s1 + "/attributes", 1, ""},
      {"index", i1, 1, ""},
      {"chunk", s1 + "/1/20240201000000001-20240201000002001", 1, ""},
      {"chunk", s0 + "/1/20240131233000000-20240131233002000", 0, ""},
      {"chunk", s1 + "/1/20240201000000001-20240201000000500", 1, ""},
      {"index", i1, 1, "20240201003000000"},
  };
  auto got = w.dispatcher->all();
  ASSERT_EQ(got.size(), want.size());
  // Entries 0 and 5 are the attributes objects of the two slices. Their settings pointers serve as
  // identities: every object must carry the settings of its own slice, even the late chunk that
  // arrives after the roll-over.
  const uploadSettings* settings[2] = {got[0].settings, got[5].settings};
  EXPECT_NE(settings[0], settings[1]);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].settings, settings[want[i].slice]);
    // The lost text is the reason an object could not be read; empty means it was read through.
    EXPECT_EQ(got[i].lost, "");
    if (want[i].kind == "index") {
      EXPECT_EQ(got[i].metadata.at("stoptime"), want[i].stoptime);
    }
    // Attributes and index objects carry what they have to say in their metadata, so their bodies
    // are empty.
    if (want[i].kind != "chunk") {
      EXPECT_EQ(got[i].size, 0);
      EXPECT_EQ(got[i].body, "");
    }
  }
  // The same value as the last row of the Attrid vectors, although triggertime is set here: that
  // entry is left out of the hash.
  const std::string attrid = "wZY4V4dPUz9p4+4BWkNkyQ";
  // Recorder metadata replaces "version" here, not in the index; "triggertime" is written.
  EXPECT_EQ(got[0].metadata, (Metadata{{"version", "7"},
                                       {"retentiontime", "168"},
                                       {"attrid", attrid},
                                       {"triggertime", "t0"},
                                       {"location", "hall"},
                                       {"1_channel", "1"},
                                       {"1_mimetype", "video/x"},
                                       {"1_chunkduration", "2"},
                                       {"1_fps", "25"}}));
  // The segid is the start of the slice, not the recorder's segment id "seg1", so the two slices
  // of this one segment have different values. The stop time stays empty until a roll-over or a
  // stop fills it.
  EXPECT_EQ(got[1].metadata, (Metadata{{"version", "1.0"},
                                       {"groupid", "R"},
                                       {"segid", "20240131230000000"},
                                       {"mediasource", "cam"},
                                       {"attrid", attrid},
                                       {"starttime", "20240131230000000"},
                                       {"stoptime", ""},
                                       {"retentiontime", "168"}}));
  EXPECT_EQ(got[10].metadata.at("segid"), "20240201000000001");
  EXPECT_EQ(got[10].metadata.at("starttime"), "20240201000000001");
  // The late chunk reuses index 2 and is only warned about. The older slice accepts it because
  // track 1 began there at index 1.
  EXPECT_TRUE(log.has("<4>the chunk index 2 has already been used for track 1\n")) << log.text();
  EXPECT_TRUE(
      log.has("<7>Storage Segment created, Recording Segment id:'seg1', start time: "
              "'2024-01-31 23:00:00 +0000 UTC' \n\n"))
      << log.text();
  EXPECT_TRUE(log.has("<7>Created upload chunk (1) for '"));
}

// Entered in order version, retentiontime, attrid, recorder metadata, prefixed tracks; a later
// entry replaces an earlier one of the same name, and only of exactly the same name.
TEST(AttributesMetadata, LaterEntriesReplaceEarlier) {
  struct Row {
    const char* name;
    Metadata recorder;
    std::string key, attributes, index;  // the key's value in both objects ("-" for absent)
  };
  // The 168 is the retention time that World gives its recording. A recorder entry can change what
  // the attributes object shows but never the index, which keeps the recording's own values; in
  // the attrid row the index therefore holds the computed hash and not "mine".
  const Row rows[] = {
      {"recorder version", {{"version", "9"}}, "version", "9", "1.0"},
      {"a differently cased name sits beside it", {{"Version", "9"}}, "version", "1.0", "1.0"},
      {"its own entry", {{"Version", "9"}}, "Version", "9", "-"},
      {"retention time", {{"retentiontime", "-1"}}, "retentiontime", "-1", "168"},
      {"attrid", {{"attrid", "mine"}}, "attrid", "mine", "DNeE+cPyEZMJrYQz6PzLMg"},
      {"a track entry wins over recorder metadata", {{"1_channel", "x"}}, "1_channel", "1", "-"},
      {"recorder metadata never enters the index", {{"groupid", "G"}}, "groupid", "G", "R"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w("20240131T230000.000Z", 3600, {kVideo}, r.recorder);
    ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
    // The chunk is added only to start the slice, whose attributes and index are the first two
    // objects handed over.
    auto got = w.dispatcher->all();
    ASSERT_EQ(got[0].kind, "attributes");
    ASSERT_EQ(got[1].kind, "index");
    // The dash tells an absent entry from one with an empty value.
    auto value = [&](const Metadata& m) {
      return m.contains(r.key) ? m.at(r.key) : std::string("-");
    };
    EXPECT_EQ(value(got[0].metadata), r.attributes);
    EXPECT_EQ(value(got[1].metadata), r.index);
    // The index has exactly its eight built-in entries; a recorder entry with a new name, such as
    // "Version", would make a ninth if it leaked in.
    EXPECT_EQ(got[1].metadata.size(), 8u);
  }
}

// The rules: the first chunk starts the first slice; a later one goes to the newest slice that
// began at or before it; past the open slice's period a new slice starts at the chunk's own time;
// before the first slice the chunk is refused.
TEST(SliceChoice, Table) {
  struct Chunk {
    std::string start, stop;
  };
  struct Row {
    const char* name;
    std::string segStart;
    std::int64_t period;
    std::vector<Chunk> chunks;
    std::vector<std::string> want;  // chunk key below "kelv-storage/recordings/", or the error
    // Empty means that no log line is checked for the row.
    std::string logLine = "";
  };
  const std::string refused = "error: chunk can not belong to this recording segment";
  // The first slice starts at the segment's start, or at the first chunk if that is earlier. So a
  // first chunk at 02:00 still lands in the 23:00 slice, and the next, a second later, rolls over.
  // A missing or malformed start counts as the zero instant in year 1, which puts the second chunk
  // far past the period. INT64_MAX seconds do not fit in 64 bits as milliseconds, so the period
  // has to be capped; a chunk in the year 9999 then stays in the first slice.
  const Row rows[] = {
      {"first chunk before the segment start names the first slice",
       "20240131T230000.000Z",
       3600,
       {{"20240131T225959.000Z", "20240131T230001.000Z"}},
       {"20240131/R/20240131225959000/1/20240131225959000-20240131230001000"},
       "<4>Start time of first chunk in recording segment was before start of segment\n"},
      {"exactly the period stays, a millisecond later rolls over",
       "20240131T230000.000Z",
       3600,
       {{"20240131T230000.000Z", "20240131T230001.000Z"},
        {"20240201T000000.000Z", "20240201T000001.000Z"},
        {"20240201T000000.001Z", "20240201T000001.000Z"}},
       {"20240131/R/20240131230000000/1/20240131230000000-20240131230001000",
        "20240131/R/20240131230000000/1/20240201000000000-20240201000001000",
        "20240201/R/20240201000000001/1/20240201000000001-20240201000001000"}},
      {"late chunk lands in the older slice, one at its stop in the newer",
       "20240131T230000.000Z",
       60,
       {{"20240131T230000.000Z", "20240131T230001.000Z"},
        {"20240131T230100.001Z", "20240131T230101.000Z"},
        {"20240131T230100.000Z", "20240131T230101.000Z"},
        {"20240131T230100.001Z", "20240131T230102.000Z"}},
       {"20240131/R/20240131230000000/1/20240131230000000-20240131230001000",
        "20240131/R/20240131230100001/1/20240131230100001-20240131230101000",
        "20240131/R/20240131230000000/1/20240131230100000-20240131230101000",
        "20240131/R/20240131230100001/1/20240131230100001-20240131230102000"}},
      {"a chunk before the first slice is refused",
       "20240131T230000.000Z",
       3600,
       {{"20240131T230000.000Z", "20240131T230001.000Z"},
        {"20240131T225959.999Z", "20240131T230001.000Z"}},
       {"20240131/R/20240131230000000/1/20240131230000000-20240131230001000", refused},
       "<3>Got chunk with time '20240131T225959.999Z' that can't belong to recording segment "
       "'seg1', dropping\n"},
      {"the first chunk lands in the first slice however late it comes",
       "20240131T230000.000Z",
       3600,
       {{"20240201T020000.000Z", "20240201T020001.000Z"},
        {"20240201T020001.000Z", "20240201T020002.000Z"}},
       {"20240131/R/20240131230000000/1/20240201020000000-20240201020001000",
        "20240201/R/20240201020001000/1/20240201020001000-20240201020002000"}},
      {"an empty start starts at the zero instant and rolls over at once",
       "",
       3600,
       {{"20240131T230000.000Z", "20240131T230001.000Z"},
        {"20240131T230000.000Z", "20240131T230001.000Z"}},
       {"00010101/R/00010101000000000/1/20240131230000000-20240131230001000",
        "20240131/R/20240131230000000/1/20240131230000000-20240131230001000"}},
      {"a malformed start behaves as an empty one",
       "yesterday",
       3600,
       {{"20240131T230000.000Z", "20240131T230001.000Z"}},
       {"00010101/R/00010101000000000/1/20240131230000000-20240131230001000"}},
      {"a slice crossing midnight keeps its start date",
       "20240131T233000.000Z",
       3600,
       {{"20240201T000500.000Z", "20240201T000501.000Z"}},
       {"20240131/R/20240131233000000/1/20240201000500000-20240201000501000"}},
      {"offsets are compared as instants and keys use UTC",
       "20240201T000000.000+0100",
       3600,
       {{"20240201T010000.000+0200", "20240131T230001.000Z"},
        {"20240201T000000.001Z", "20240201T000000.002Z"}},
       {"20240131/R/20240131230000000/1/20240131230000000-20240131230001000",
        "20240201/R/20240201000000001/1/20240201000000001-20240201000000002"}},
      {"a stop before the start is accepted",
       "20240131T230000.000Z",
       3600,
       {{"20240131T230005.000Z", "20240131T230001.000Z"}},
       {"20240131/R/20240131230000000/1/20240131230005000-20240131230001000"}},
      {"a huge period never overflows",
       "20240131T230000.000Z",
       INT64_MAX,
       {{"20240131T230000.000Z", "20240131T230001.000Z"},
        {"99991231T235959.999Z", "99991231T235959.999Z"}},
       {"20240131/R/20240131230000000/1/20240131230000000-20240131230001000",
        "20240131/R/20240131230000000/1/99991231235959999-99991231235959999"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w(r.segStart, r.period);
    LogCapture log;
    std::vector<std::string> got;
    std::int32_t index = 0;
    for (const auto& c : r.chunks) {
      // A refused chunk must leave this count unchanged, and an accepted one must raise it by
      // exactly one.
      size_t before = w.chunks().size();
      // The index goes up by one on every call, so the sequence has no gap or repeat and only the
      // times decide the outcome.
      auto res = w.add(c.start, c.stop, ++index);
      if (!res) {
        got.push_back("error: " + res.error().text());
        EXPECT_EQ(w.chunks().size(), before);
        continue;
      }
      auto all = w.chunks();
      ASSERT_EQ(all.size(), before + 1);
      // Strips the part that every chunk key shares, to keep the expected values short.
      got.push_back(all.back().key.substr(std::string("kelv-storage/recordings/").size()));
    }
    EXPECT_EQ(got, r.want);
    if (!r.logLine.empty()) {
      EXPECT_TRUE(log.has(r.logLine)) << log.text();
    }
  }
}

// Two checks with different force are told apart. The sequence of a track across slices only
// warns, about a gap or a reused index; the slice refuses an index below the first one it got for
// that track.
TEST(ChunkIndexSequence, Table) {
  struct Row {
    const char* name;
    std::vector<std::int32_t> indexes;
    std::vector<std::string> results;  // "" accepted, else the error
    std::vector<std::string> warnings;
  };
  const std::string strange =
      "got strange chunk index got a chunk index that does not belong to this storage segment";
  // After 5 and 6, index 8 is not the expected 7 and warns, then 9 follows on quietly. In the row
  // {5, 3} the 3 first draws the warning, then gives 3 - 5 + 1 = -1 within the slice, which is
  // below 1 and refused. Zero as last seen means nothing seen, so a second 0 is no repeat. One
  // more than INT32_MAX must not wrap to INT32_MIN, or the last row would count as a proper
  // successor.
  const Row rows[] = {
      {"a gap warns and is accepted",
       {5, 6, 8, 9},
       {"", "", "", ""},
       {"Supplied chunk index 8 will create a gap in sequence, last seen index for track 1 was 6"}},
      {"zero means none yet", {0, 0}, {"", ""}, {}},
      {"negative indexes count on", {-3, -2}, {"", ""}, {}},
      {"a repeat is no gap and goes on",
       {5, 5},
       {"", ""},
       {"the chunk index 5 has already been used for track 1"}},
      {"an older index goes on and the slice refuses it",
       {5, 3},
       {"", strange},
       {"the chunk index 3 has already been used for track 1"}},
      {"the largest index does not overflow",
       {INT32_MAX, INT32_MAX, INT32_MIN},
       {"", "", strange},
       {"the chunk index 2147483647 has already been used for track 1",
        "the chunk index -2147483648 has already been used for track 1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    LogCapture log;
    std::vector<std::string> results;
    for (auto i : r.indexes) {
      // The times stay the same on every call, so all chunks meet the same slice and only the
      // index differs.
      auto res = w.add("20240131T230000.000Z", "20240131T230001.000Z", i);
      results.push_back(res ? "" : res.error().text());
    }
    EXPECT_EQ(results, r.results);
    std::vector<std::string> warnings;
    std::string text = log.text();
    // Picks out the text between the three-character warning prefix and the end of the line; debug
    // and error lines, such as those of a refused chunk, are passed over.
    for (size_t pos = 0; (pos = text.find("<4>", pos)) != std::string::npos;) {
      size_t end = text.find('\n', pos);
      warnings.push_back(text.substr(pos + 3, end - pos - 3));
      pos = end;
    }
    EXPECT_EQ(warnings, r.warnings);
  }
}

// The index within a slice counts from the track's first recorder index in that slice.
TEST(ChunkIndexSequence, IndexWithinTheSlice) {
  World w("20240131T230000.000Z", 60, {kVideo, track{"2", "2", "audio/x", 2, false, {}}});
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 10));
  auto first = w.segment->getLatestStorageSegment();
  struct Row {
    std::string trackid;
    std::int64_t index;
    std::string want;  // the index within the slice, or the error
  };
  // The rows run in order on one slice, and the first question about a track fixes its base. Track
  // 1 began at 10, so 12 gives 12 - 10 + 1 = 3 and 9 gives 0, which is refused. Track 2 has no
  // chunk yet: asking for 40 makes 40 its first index, and only then does 41 give 2.
  const Row rows[] = {
      {"1", 12, "3"},
      {"1", 10, "1"},
      {"1", 9, "got a chunk index that does not belong to this storage segment"},
      {"2", 40, "1"},
      {"2", 41, "2"},
  };
  for (const auto& r : rows) {
    auto got = first->getStorageChunkIndex(r.trackid, r.index);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), r.want)
        << r.trackid << " " << r.index;
  }
  // After a roll-over the track starts again at 1 in the new slice.
  ASSERT_TRUE(w.add("20240131T230100.001Z", "20240131T230101.000Z", 11));
  auto second = w.segment->getLatestStorageSegment();
  ASSERT_NE(second, first);
  // The chunk at 23:01:00.001 is a millisecond past the 60 second period, so index 11 became the
  // first of the new slice and 12 is its second.
  EXPECT_EQ(*second->getStorageChunkIndex("1", 12), 2);
}

// The index is recorded before the file is opened. A chunk lost to a missing file therefore still
// counts as seen, and the recorder's next index is not reported as a gap.
TEST(ChunkIndexSequence, FailedOpenKeepsTheIndex) {
  World w;
  LogCapture log;
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 4));
  auto res = w.segment->AddChunk("20240131T230001.000Z", "20240131T230002.000Z", "1", 5,
                                 w.dir.path + "/missing", "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "could not open file");
  ASSERT_TRUE(w.add("20240131T230002.000Z", "20240131T230003.000Z", 6));
  ASSERT_TRUE(w.add("20240131T230003.000Z", "20240131T230004.000Z", 8));
  // Had index 5 been forgotten, index 6 would have warned with 4 as the last one seen. Index 8
  // does warn, which shows that the check is active.
  EXPECT_FALSE(log.has("was 4"));
  EXPECT_TRUE(log.has("last seen index for track 1 was 6\n"));
}

// A chunk with two faults gets the first one's text; nothing is uploaded and the segment goes on.
TEST(Admission, FirstFaultWins) {
  struct Row {
    const char* name;
    std::string start, stop, trackid;
    bool fileExists;
    // An empty fdError means that both calls report the same reason. They differ only for the file
    // itself, which one call opens and the other receives as a descriptor.
    std::string error, fdError;
  };
  // The order is start time, stop time, track, slice, file, and a row for an earlier step also
  // breaks a later one to prove it. The time format is strict: the stop with a lower-case z is
  // refused.
  const Row rows[] = {
      {"start before everything", "2024-01-31", "nope", "9", false,
       "starttime has an invalid format:'2024-01-31'", ""},
      {"empty start", "", "", "1", true, "starttime has an invalid format:''", ""},
      {"stop before track", "20240131T230001.000Z", "20240131T230001.000z", "9", false,
       "stoptime has an invalid format:'20240131T230001.000z'", ""},
      {"track before file", "20240131T230001.000Z", "20240131T230002.000Z", "9", false,
       "track must be added before used", ""},
      {"slice before file", "20240131T225959.000Z", "20240131T230002.000Z", "1", false,
       "chunk can not belong to this recording segment", ""},
      {"file", "20240131T230001.000Z", "20240131T230002.000Z", "1", false, "could not open file",
       "could not get a file-handle"},
  };
  World w;
  // A slice has to exist for the row about slices: as the very first chunk, one that starts before
  // the segment would be accepted and would name the first slice.
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
  const size_t handed = w.dispatcher->all().size();
  std::string good = w.dir.file("good", "x");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = r.fileExists ? good : w.dir.path + "/missing";
    LogCapture log;
    auto a = w.segment->AddChunk(r.start, r.stop, r.trackid, 1, path, "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), r.error);
    EXPECT_TRUE(log.has("<3>Could not create the chunk\n"));
    // A descriptor of -1 takes the place of the missing file for the second call.
    int fd = r.fileExists ? ::open(good.c_str(), O_RDONLY) : -1;
    auto b = w.segment->AddChunkFd(r.start, r.stop, r.trackid, 1, fd, "");
    if (fd >= 0) ::close(fd);
    ASSERT_FALSE(b);
    // The descriptor call puts its own text in front, while the path call returns the bare reason;
    // the original error stays reachable as the inner one.
    EXPECT_EQ(b.error().text(),
              "could not create the chunk: " + (r.fdError.empty() ? r.error : r.fdError));
    ASSERT_NE(b.error().inner(), nullptr);
  }
  EXPECT_EQ(w.dispatcher->all().size(), handed);
  // None of the refused calls may have damaged the slice or the sequence, so the next regular
  // chunk goes through.
  EXPECT_TRUE(w.add("20240131T230002.000Z", "20240131T230003.000Z", 2));
}

TEST(Admission, MalformedTimeLogsThePlainLine) {
  World w;
  LogCapture log;
  // The start lacks its trailing Z. The file "x" need not exist, because the times are checked
  // before the file is touched.
  auto a = w.segment->AddChunk("20240131T230000.000", "20240131T230001.000Z", "1", 1, "x", "");
  ASSERT_FALSE(a);
  EXPECT_TRUE(log.has("<7>Starttime has an invalid format:'20240131T230000.000'\n"));
}

// The bus thread's road takes a chunk only when nothing has to wait or be logged; anything else it
// leaves untouched (a thread is needed, nothing done) to the road that may wait, and it refuses
// only an index that the open slice cannot hold.
TEST(Admission, WithoutWaiting) {
  // Takes a chunk at once when asked to, as a dispatcher with a waiting worker does.
  class NowDispatcher : public FakeDispatcher {
   public:
    explicit NowDispatcher(bool atOnce) : atOnce(atOnce) {}
    // An empty function tells the caller that the hand-over is complete; a function that can be
    // called is the part that may still wait. With atOnce off, the base class's answer leaves such
    // a function.
    std::function<void()> PrepareUploadNow(std::shared_ptr<Uploadable> u,
                                           UploadSettingsPtr s) override {
      if (!atOnce) return FakeDispatcher::PrepareUploadNow(std::move(u), std::move(s));
      (void)PrepareUpload(std::move(u), std::move(s));
      return {};
    }

   private:
    bool atOnce;
  };
  struct Row {
    const char* name;
    std::string start, stop, trackid;
    std::int32_t index;
    std::string want;  // "not started", "done", "hand-over left", or the error
    const char* fd = "file";
    // With these defaults and a fitting time, track and index, the chunk is taken and its
    // hand-over left over. A row can thus change one condition and show that it alone turns the
    // call away.
    bool keeper = true, debug = false, lookupNow = true, atOnce = false;
  };
  const std::string t1 = "20240131T230001.000Z", t2 = "20240131T230002.000Z";
  // Track 1 was last seen at 1, so 2 follows, 4 leaves a gap and 1 repeats; the last two would
  // log, which is work for another thread. Track 2 was last seen at 0, which counts as nothing
  // seen, so -5 draws no warning and reaches the slice check: -5 - 0 + 1 = -4 is below 1. A fault
  // in the times, the track or the slice is not refused here but left to the thread that may wait
  // and log.
  const Row rows[] = {
      {"next index, a worker waits", t1, t2, "1", 2, "done", "file", true, false, true, true},
      {"next index, the hand-over may wait", t1, t2, "1", 2, "hand-over left"},
      {"debug lines on", t1, t2, "1", 2, "not started", "file", true, true},
      {"no keeper", t1, t2, "1", 2, "not started", "file", false},
      {"negative descriptor", t1, t2, "1", 2, "not started", "none"},
      {"a pipe", t1, t2, "1", 2, "not started", "pipe"},
      {"no lookup without waiting", t1, t2, "1", 2, "not started", "file", true, false, false},
      {"malformed start", "2024-01-31", t2, "1", 2, "not started"},
      {"malformed stop", t1, "2024-01-31", "1", 2, "not started"},
      {"unknown track", t1, t2, "9", 2, "not started"},
      {"before the slice", "20240131T225959.000Z", t2, "1", 2, "not started"},
      {"a roll-over is due", "20240201T000001.000Z", "20240201T000002.000Z", "1", 2, "not started"},
      {"an index gap warns", t1, t2, "1", 4, "not started"},
      {"a repeated index warns", t1, t2, "1", 1, "not started"},
      {"an index below the slice's first", t1, t2, "2", -5,
       "could not create the chunk: got strange chunk index got a chunk index that does not "
       "belong to this storage segment"},
  };
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = std::make_shared<NowDispatcher>(r.atOnce);
    // An empty second lookup means that finding the dispatcher may wait, which rules out this road
    // before the chunk is looked at.
    auto rec = *Recording::New("R", "dest", fixed(d), 168, 3600,
                               r.lookupNow ? fixed(d) : DispatcherLookup{});
    auto seg = *RecordingSegment::CreateRecordingSegment(
        rec, "seg1", "20240131T230000.000Z", "cam", {},
        {kVideo, track{"2", "2", "audio/x", 2, false, {}}});
    // Only the level of the logger matters: with debug on, an admission would write lines, so a
    // thread that may not wait has to decline. The lines themselves go to /dev/null.
    SetLogger(std::make_shared<kelv::logger::TextLogger>(
        r.debug ? kelv::logger::Level::Debug : kelv::logger::Level::Info, "t", devNull));
    TempDir dir;
    // The open slice, track 1 last at index 1, track 2 first at index 0.
    ASSERT_TRUE(seg->AddChunk("20240131T230000.000Z", t1, "1", 1, dir.file("a", "a"), ""));
    ASSERT_TRUE(seg->AddChunk("20240131T230000.000Z", t1, "2", 0, dir.file("b", "b"), ""));
    // Removes the objects of the two setup chunks, so whatever is found later came from the call
    // under test.
    d->take();

    int pipe[2] = {-1, -1};
    int fd = -1;
    // For "none" neither branch applies and the descriptor stays -1.
    if (std::string_view(r.fd) == "file") {
      fd = ::open(dir.file("c", "chunk").c_str(), O_RDONLY | O_CLOEXEC);
    } else if (std::string_view(r.fd) == "pipe") {
      ASSERT_EQ(::pipe(pipe), 0);
      fd = pipe[0];
    }
    // The keeper is any shared object here, in place of the bus message that keeps a descriptor
    // open. With one, the chunk works on the descriptor itself and not on a duplicate.
    auto now = seg->Admit({.starttime = r.start,
                           .stoptime = r.stop,
                           .trackid = r.trackid,
                           .chunkindex = r.index,
                           .source = fd,
                           .keeper = r.keeper ? std::make_shared<int>(0) : nullptr,
                           .mayWait = false});
    using Answer = RecordingSegment::Admission::Answer;
    // Folds the answer into one word or error text. The last alternative appears when a refusal
    // carries no error, which no row expects, so that would fail the comparison.
    std::string got = now.answer == Answer::Taken ? "done"
                      : now.answer == Answer::NeedsThread
                          ? (now.handOver ? "hand-over left" : "not started")
                      : now.error ? now.error->text()
                                  : "failed without an error";
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(static_cast<bool>(now.handOver), r.want == "hand-over left");
    if (now.handOver) {
      // The chunk is admitted but has not reached the dispatcher; only running the returned
      // function brings it there, and it must do so exactly once.
      EXPECT_TRUE(d->all().empty());
      now.handOver();
    }
    auto handed = d->take();
    if (r.want == "done" || r.want == "hand-over left") {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0].body, "chunk");
      EXPECT_EQ(handed[0].key,
                "kelv-storage/recordings/20240131/R/20240131230000000/1/"
                "20240131230001000-20240131230002000");
    } else {
      // When nothing was done the whole call is repeated on another thread, so an object handed
      // over here would be uploaded twice.
      EXPECT_TRUE(handed.empty());
    }
    // Takes the logger that writes to the /dev/null descriptor out of use before the next row
    // installs its own and before that descriptor is closed.
    SetLogger(nullptr);
    // The descriptor must stay open until here, since a chunk with a keeper reads it directly
    // during the hand-over above. For a pipe this closes the read end, and the next line closes
    // the write end.
    if (fd >= 0) ::close(fd);
    if (pipe[1] >= 0) ::close(pipe[1]);
  }
  ::close(devNull);
}

TEST(Descriptors, RegularPipeNegativeAndNoLeaks) {
  World w;
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));  // the slice exists
  w.dispatcher->take();
  // Taken once the slice exists and its objects are drained. The count at the end must equal it,
  // so the duplicate made for the accepted chunk has to be closed again, as does anything opened
  // on the way to a refusal.
  const int before = openDescriptors();

  std::string path = w.dir.file("fd-chunk", "fd body");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(*w.segment->AddChunkFd("20240131T230001.000Z", "20240131T230002.000Z", "1", 2, fd, ""),
            false);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
  ::close(fd);

  // A pipe has no start to read the chunk from: refused before it is handed over.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Bytes are waiting in the pipe, so the refusal comes from the kind of descriptor and not from a
  // lack of data.
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  auto piped =
      w.segment->AddChunkFd("20240131T230002.000Z", "20240131T230003.000Z", "1", 3, p[0], "");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().text(),
            "could not create the chunk: the descriptor is not a regular file (it is a pipe)");
  ::close(p[0]);
  ::close(p[1]);

  auto neg = w.segment->AddChunkFd("20240131T230003.000Z", "20240131T230004.000Z", "1", 4, -1, "");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "could not create the chunk: could not get a file-handle");
  // A number that is not open in the test process, so it fails like -1 although it is not
  // negative. The test relies on the process having far fewer descriptors open.
  auto closed =
      w.segment->AddChunkFd("20240131T230004.000Z", "20240131T230005.000Z", "1", 5, 4000, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "could not create the chunk: could not get a file-handle");

  auto got = w.dispatcher->all();
  // Of the four descriptor calls only the one with the regular file may have handed over a chunk.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "fd body");
  EXPECT_EQ(got[0].size, 7);
  EXPECT_EQ(got[0].lost, "");
  EXPECT_EQ(openDescriptors(), before);
}

// Chunks handed in on one open file read its bytes from the start with an offset of their own,
// wherever the recorder or another chunk left the shared file offset; a file whose size changed
// after admission fails the read instead of giving an object of another size.
TEST(Descriptors, OwnOffsetAndTheSizeOfAdmission) {
  World w;
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
  w.dispatcher->take();
  std::string path = w.dir.file("shared", "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Reading from the shared offset would lose the first four bytes and give "456789".
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  ASSERT_TRUE(
      w.segment->AddChunkFd("20240131T230001.000Z", "20240131T230002.000Z", "1", 2, fd, ""));
  ASSERT_TRUE(
      w.segment->AddChunkFd("20240131T230002.000Z", "20240131T230003.000Z", "1", 3, fd, ""));
  auto got = w.dispatcher->take();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& h : got) {
    EXPECT_EQ(h.body, "0123456789");
    EXPECT_EQ(h.lost, "");
  }
  // A duplicated descriptor shares its offset with the original, so rewinding the duplicate or
  // reading through it in the ordinary way would move the 4. It is unchanged after two full reads,
  // so the chunks keep a position of their own.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4) << "the recorder's offset is not moved";

  struct Row {
    const char* name;
    std::string after;  // the file's content once the chunk is admitted
    std::string lost;
  };
  const Row rows[] = {
      {"shrunk", "01234",
       "read Chunk: the file ended after 5 of the 10 bytes it held when it was handed in"},
      {"grown", "0123456789abc",
       "read Chunk: the file has grown past the 10 bytes it held when it was handed in"},
  };
  // Serves as chunk index, following 2 and 3 above, and as the seconds digit of the times. The
  // format has room for a single digit, so i + 1 may not go beyond 9.
  int i = 4;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = w.dir.file(r.name, "0123456789");
    int f = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    // Admits the chunk without handing it over, which leaves a gap in which the file can change.
    // Without a keeper the chunk owns a duplicate, so the test may close its own descriptor
    // straight away.
    auto a = w.segment->GetChunkFd(*w.dispatcher, fmt::format("20240131T23000{}.000Z", i),
                                   fmt::format("20240131T23000{}.000Z", i + 1), "1", i, f);
    ++i;
    ::close(f);
    ASSERT_TRUE(a) << a.error().text();
    // Writes the new content under the same name, and the chunk's descriptor has to see it; the
    // expected texts compare it with the 10 bytes counted at admission.
    w.dir.file(r.name, r.after);
    ASSERT_TRUE(w.dispatcher->PrepareUpload(a->chunk, a->slice->UploadSettings()));
    auto h = w.dispatcher->take();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].lost, r.lost);
  }
  ::close(fd);
}

// A file whose status cannot be read still makes a chunk, with size 0 and an error line.
TEST(Descriptors, ChunkWithoutFileStatus) {
  World w;
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
  LogCapture log;
  // The chunk is made directly, because AddChunkFd would refuse -1 before getting this far. The
  // slice from the first chunk is needed, as there is no latest slice before it.
  auto chunk = CreateChunkObject(w.segment->getLatestStorageSegment(),
                                 kelvtimestamp::UTCStringTimeStamp("20240131T230001.000Z"),
                                 kelvtimestamp::UTCStringTimeStamp("20240131T230002.000Z"), "1", 2,
                                 "gone", -1);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->getSize(), 0);
  EXPECT_EQ(
      chunk->getUploadPath(),
      "kelv-storage/recordings/20240131/R/20240131230000000/1/20240131230001000-20240131230002000");
  EXPECT_TRUE(
      log.has("<3>Got error from newObject.setup with fd: -1, 'could not get state of file'\n"))
      << log.text();
}

TEST(Descriptors, OnlyRegularFilesOpen) {
  World w;
  ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
  // Opening a FIFO for reading normally blocks until a writer appears, so the open must not wait,
  // or this test would hang. A directory can be opened read-only on Linux, so a successful open
  // alone does not prove a regular file.
  std::string fifo = w.dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = w.dir.path + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const int before = openDescriptors();
  for (const std::string& path : {fifo, sub, w.dir.path + "/missing"}) {
    auto a = w.segment->AddChunk("20240131T230001.000Z", "20240131T230002.000Z", "1", 2, path, "");
    ASSERT_FALSE(a) << path;
    EXPECT_EQ(a.error().text(), "could not open file");
  }
  // A path may be opened before its kind is known, and the descriptor must be closed again when it
  // is refused.
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(w.chunks().size(), 1u);
}

TEST(StopSegment, Table) {
  struct Row {
    const char* name;
    bool withChunk;
    std::string stop;
    std::string error;     // empty: accepted
    std::string stoptime;  // of the index written again
  };
  // Without a chunk there is no slice whose index could be closed, so the stop is an error. The
  // stop time must have the right format but is not compared with the start: 22:00 is written
  // although the slice began at 23:00.
  const Row rows[] = {
      {"no data", false, "20240131T233000.000Z", "stopping RecordingSegment with no data:'seg1'",
       ""},
      {"bad time", true, "20240131T233000.000",
       "stoptime has an invalid format:'20240131T233000.000'", ""},
      {"empty time", true, "", "stoptime has an invalid format:''", ""},
      {"stop", true, "20240131T233000.000Z", "", "20240131233000000"},
      {"a stop before the start is not compared", true, "20240131T220000.000Z", "",
       "20240131220000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    if (r.withChunk) {
      ASSERT_TRUE(w.add("20240131T230000.000Z", "20240131T230001.000Z", 1));
    }
    // Drops what the slice start handed over, so that only the objects written by the stop remain.
    w.dispatcher->take();
    auto res = w.segment->StopSegment(r.stop);
    auto got = w.dispatcher->take();
    if (!r.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), r.error);
      // A refused stop must not write the index again.
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_TRUE(res);
    // A stop writes the index of the newest slice once more under the same key and leaves the
    // attributes alone.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "kelv-storage/index/in/R_20240131230000000.csv");
    EXPECT_EQ(got[0].metadata.at("stoptime"), r.stoptime);
    EXPECT_EQ(got[0].metadata.at("starttime"), "20240131230000000");
  }
}

TEST(SegmentHelpers, UploadPathAndTrackIds) {
  World w("20240131T230000.000Z", 3600,
          {track{"b", "", "", 0, false, {}}, kVideo, track{"a/x", "", "", 0, false, {}}});
  // Ids are ordered by bytes, not by declaration: "1" (0x31), then "a/x" (0x61), then "b" (0x62).
  EXPECT_EQ(w.segment->GetTrackId(), "1:a/x:b");
  // Asking for the latest slice does not create one, but asking for the upload path does: the
  // first such call hands over attributes and index, and the second finds the slice and adds
  // nothing.
  EXPECT_EQ(w.segment->getLatestStorageSegment(), nullptr);
  EXPECT_EQ(*w.segment->GetUploadPath(), "kelv-storage/recordings/20240131/R/20240131230000000");
  EXPECT_EQ(w.dispatcher->all().size(), 2u);  // the slice was started
  EXPECT_EQ(*w.segment->GetUploadPath(), "kelv-storage/recordings/20240131/R/20240131230000000");
  EXPECT_EQ(w.dispatcher->all().size(), 2u);
}

// While a new slice's attributes wait for a worker, the next chunk of the same segment waits for
// the segment, and a chunk of another segment goes its own way.
// (The waiting chunk is of another track: two concurrent calls of one track race for the order of
// their indexes, which only the recorder can keep.)
TEST(Concurrency, SliceStartHoldsOnlyItsOwnSegment) {
  World w("20240131T230000.000Z", 3600, {kVideo, track{"2", "2", "audio/x", 2, false, {}}});
  auto other = *RecordingSegment::CreateRecordingSegment(
      w.recording, "seg2", "20240131T230000.000Z", "cam", {}, {kVideo});
  // The files are made before the threads start, so the temporary directory is used by one thread
  // only.
  std::string f1 = w.dir.file("a1", "a1"), f2 = w.dir.file("a2", "a2"), f3 = w.dir.file("b1", "b1");
  w.dispatcher->block("attributes");
  std::thread first([&] {
    EXPECT_TRUE(
        w.segment->AddChunk("20240131T230000.000Z", "20240131T230001.000Z", "1", 1, f1, ""));
  });
  // Makes sure the first thread is inside the dispatcher, and so inside its slice start, before
  // the second one begins; otherwise the second might start the slice itself.
  w.dispatcher->waitEntered("attributes", 1);
  // Written by the second thread while the main thread reads it, hence atomic.
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    EXPECT_TRUE(
        w.segment->AddChunk("20240131T230001.000Z", "20240131T230002.000Z", "2", 1, f2, ""));
    secondDone = true;
  });
  std::thread third([&] {
    EXPECT_TRUE(other->AddChunk("20240131T230000.000Z", "20240131T230001.000Z", "1", 1, f3, ""));
  });
  // The other segment reaches the dispatcher although the first one's slice start still waits.
  w.dispatcher->waitEntered("attributes", 2);
  // Gives the second chunk time to slip through if nothing held it back. A slow machine can only
  // hide such an error, not cause a false failure, because a thread that has not run yet leaves
  // the flag false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondDone.load());
  // The third thread is also held at its attributes, and a chunk is handed over only after its
  // slice's attributes, so no chunk can be there yet.
  EXPECT_TRUE(w.chunks().empty());
  w.dispatcher->release("attributes");
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(w.chunks().size(), 3u);
}

// A recording asks for its destination's dispatcher at every call.
TEST(CurrentDispatcher, FollowsTheLookup) {
  auto a = std::make_shared<FakeDispatcher>();
  auto b = std::make_shared<FakeDispatcher>();
  std::mutex mu;
  DispatcherPtr current = a;
  bool removed = false;
  // The lookup refers to the lock, the flag and the current dispatcher by reference, so these are
  // declared ahead of the recording that keeps the lookup.
  DispatcherLookup lookup = [&](const std::string& id) -> base::Result<DispatcherPtr> {
    std::lock_guard lk(mu);
    if (removed) return base::failf("could not find a dispatcher for destination '{}'", id);
    return current;
  };
  auto rec = *Recording::New("R", "dest", lookup, 1, 60);
  auto seg =
      *RecordingSegment::CreateRecordingSegment(rec, "s", "20240131T230000.000Z", "", {}, {kVideo});
  TempDir dir;
  std::string f = dir.file("c", "c");
  ASSERT_TRUE(seg->AddChunk("20240131T230000.000Z", "20240131T230001.000Z", "1", 1, f, ""));
  // The attributes, the index and the chunk itself.
  EXPECT_EQ(a->all().size(), 3u);

  {
    std::lock_guard lk(mu);
    removed = true;
  }
  // At 120 seconds with a period of 60 this chunk is due for a roll-over. The dispatcher is
  // fetched before any admission step, so the refusal leaves the old slice open and the same chunk
  // can be sent again below.
  auto refused = seg->AddChunk("20240131T230200.000Z", "20240131T230201.000Z", "1", 2, f, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "could not find a dispatcher for destination 'dest'");
  // Descriptor 0 is never examined, as the missing dispatcher is reported first.
  auto refusedFd = seg->AddChunkFd("20240131T230200.000Z", "20240131T230201.000Z", "1", 2, 0, "");
  EXPECT_EQ(refusedFd.error().text(),
            "could not create the chunk: could not find a dispatcher for destination 'dest'");

  {
    std::lock_guard lk(mu);
    removed = false;
    current = b;
  }
  // The roll-over's index of the older slice, the new slice and the chunk all go to the new one.
  ASSERT_TRUE(seg->AddChunk("20240131T230200.000Z", "20240131T230201.000Z", "1", 2, f, ""));
  ASSERT_TRUE(seg->StopSegment("20240131T230300.000Z"));
  EXPECT_EQ(a->all().size(), 3u);
  auto got = b->all();
  // The older slice's index with its stop time, the new slice's attributes and index, the chunk,
  // and the index written by the stop. The first dispatcher stays at three, although the older
  // slice was started through it.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].key, "kelv-storage/index/in/R_20240131230000000.csv");
  EXPECT_EQ(got[1].key, "kelv-storage/recordings/20240131/R/20240131230200000/attributes");
  EXPECT_EQ(got[4].metadata.at("stoptime"), "20240131230300000");

  // A stop needs no dispatcher: without one the segment still stops, and the index write it
  // cannot hand over is logged as lost.
  {
    std::lock_guard lk(mu);
    removed = true;
  }
  LogCapture log;
  ASSERT_TRUE(seg->StopSegment("20240131T230400.000Z"));
  EXPECT_EQ(b->all().size(), 5u);
  EXPECT_TRUE(
      log.has("<4>Lost File kelv-storage/index/in/R_20240131230200000.csv due to 'could "
              "not find a dispatcher for destination 'dest''\n"))
      << log.text();
}

}  // namespace
}  // namespace kelv::ingest
