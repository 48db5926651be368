// The service, recording and segment objects on a private bus, called by a python3-dbus client,
// with a file destination in a temporary directory read back through the store client.
#include "ingest/internal/dbusingest/dbusingest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"
#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::dbusingest {
namespace {

namespace in = kelv::ingest;
namespace kc = kelv::client;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
const std::string kPeer = std::string(KV_SOURCE_DIR) + "/libs/dbus/test_peer.py";
const std::string kFailed = "org.freedesktop.DBus.Error.Failed";
const std::string kStart = "20240131T230000.000Z";

// Each row is an id and the component it must give. "cam-1/rec.2" keeps its last level, "rec.2",
// and then loses the dot. Only an empty id becomes "."; the id "." itself has its one character
// deleted and gives "".
TEST(Sanitize, LastLevelWithOnlyPathCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {"cam-1/rec.2", "rec2"},
      {"a/b/", "b"},
      {"x y", "xy"},
      {"", "."},
      {".", ""},
      {"..", ""},
      {"-", ""},
      {"/", "/"},
      {"///", "/"},
      {"a_B/9", "9"},
      {"caf\xc3\xa9", "caf"},
      {"a/b/c", "c"},
      {"a//", "a"},
      {"Z_z", "Z_z"},
  };
  for (const auto& [id, want] : rows) EXPECT_EQ(SanitizeDbusObjectPathComponent(id), want) << id;
}

// Chunk calls in flight: a quarter of what is left after the daemon's own reserve, within bounds.
TEST(ChunkCalls, LimitFollowsTheOpenFileLimit) {
  // 288 is 256 + 4 * 8, the last value held at the lower bound; 300 gives (300 - 256) / 4 = 11 and
  // 1024 gives 768 / 4 = 192. 16640 is the first to reach 4096 by itself. UINT64_MAX shows that
  // the division comes before the cast to a signed type.
  const std::pair<std::uint64_t, std::int64_t> rows[] = {
      {0, 8}, {256, 8}, {288, 8}, {300, 11}, {1024, 192}, {16640, 4096}, {UINT64_MAX, 4096}};
  for (auto [files, calls] : rows) EXPECT_EQ(ChunkCallLimit(files), calls) << files;
}

// The whole text is compared, so a changed tab, newline or the space after "</node>" fails here
// too.
TEST(Introspection, FramedDocumentWithTheStandardBlock) {
  std::string doc = IntrospectionDocument("<interface name=\"x\"/>");
  EXPECT_EQ(
      doc,
      "<node> <interface name=\"x\"/>\n\t<interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "\t\t<method name=\"Introspect\">\n\t\t\t<arg name=\"out\" direction=\"out\" type=\"s\"/>\n"
      "\t\t</method>\n\t</interface>\n</node> ");
}

// Runs the service object in this process on a bus that all tests of the suite share. Each test
// gets its own connection, store directory and service, so figures and recordings do not carry
// over from one test to the next.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = kvtest::PrivateBus::start();
    ASSERT_TRUE(b) << b.error().text();
    bus = std::move(*b);
  }
  static void TearDownTestSuite() { bus.reset(); }

  void SetUp() override {
    auto c = dbus::Connection::openAddress(bus->address());
    ASSERT_TRUE(c);
    conn = *c;
    // A client of the test's own on the directory the destination writes to: stat and body read
    // what was really stored, without going through the service.
    client = *kc::fs::NewFsClient(dir.path, false, false);
    // The bucket name has to match the one in the destination's parameters below and the one stat
    // and body read from.
    ASSERT_TRUE(client->CreateBucket(kc::Context(), "quarn"));
    destStore = std::make_shared<in::DestinationStore>();
    auto d = in::CreateFileDestinationFromParams(
        "disk", std::make_shared<in::DestinationFileParams>(
                    in::DestinationFileParams{dir.path, "quarn", 10s}));
    ASSERT_TRUE(d);
    (*d)->SetUploader(std::make_shared<in::Uploader>(*(*d)->getContext()));
    destStore->Push(*d, false);
    dispatchers = std::make_shared<in::DispatcherStore>(destStore);
    service = std::make_unique<RecordingUploader>(conn, destStore, dispatchers, period, "disk");
    auto p = service->RegisterDbus();
    ASSERT_TRUE(p) << p.error().text();
  }
  void TearDown() override {
    // The service goes before the connection it was built on is closed.
    service.reset();
    (void)conn->close();
  }

  // One call as the python client's JSON form.
  json call(const std::string& path, const std::string& iface, const std::string& member,
            const std::string& sig = "", json args = json::array()) {
    // Addressed by the connection's unique name, so the calls do not depend on a well-known name
    // on the bus.
    return {{"dest", conn->uniqueName()}, {"path", path}, {"iface", iface},
            {"member", member},           {"sig", sig},   {"args", std::move(args)}};
  }
  json svc(const std::string& member, const std::string& sig = "", json args = json::array()) {
    return call(std::string(kServicePath), std::string(kServiceInterface), member, sig,
                std::move(args));
  }
  // Runs the calls one after the other and returns their results.
  json python(const std::vector<json>& calls) {
    // Not concurrent, because the tests rely on each call seeing the effect of the ones before it.
    json request = {{"concurrent", false}, {"calls", json(calls)}};
    auto r = kvtest::run({kPython, kPeer, "calls"}, request.dump(), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return json::array();
    EXPECT_EQ(r->status, 0) << r->err;
    return json::parse(r->out, nullptr, false)["results"];
  }
  json one(const json& c) { return python({c})[0]; }
  static json failed(const std::string& text) { return {{"error", kFailed}, {"message", text}}; }
  static json reply(json values) { return {{"reply", std::move(values)}}; }

  std::map<std::string, std::string> stats() {
    // Looking up a figure that was not reported yields "", so it shows up as a failed comparison
    // with the expected number.
    std::map<std::string, std::string> m;
    for (auto& [k, v] : service->GetStatistics()) m[k] = v;
    return m;
  }
  kc::ObjectInfo stat(const std::string& key) {
    auto info = client->Stat(kc::Context(), "quarn", key);
    EXPECT_TRUE(info) << key << ": " << (info ? "" : info.error().text());
    return info ? *info : kc::ObjectInfo{};
  }
  std::string body(const std::string& key) {
    auto r = client->Get(kc::Context(), "quarn", key);
    // Errors come back as text in angle brackets, so a failed comparison prints the reason instead
    // of an empty body.
    if (!r) return "<" + r.error().text() + ">";
    auto all = kc::ReadAll(**r);
    (void)(*r)->Close();
    return all ? *all : "<read error>";
  }

  static json tracks() {
    // One track with the id "v", in the field order of TrackArg: channel "1", type "video/x",
    // duration 2, no properties. Chunks for other track ids are the ones the tests expect to be
    // refused.
    return json::array({json::array({"v", "1", "video/x", 2, false, json::object()})});
  }
  json startSegment(const std::string& recPath, const std::string& id, json trackList = tracks()) {
    return call(recPath, std::string(kRecordingInterface), "StartNewSegmentWithTracks",
                "sssa{ss}a(sssxba{ss})", {id, kStart, "cam", json::object(), std::move(trackList)});
  }

  static inline std::unique_ptr<kvtest::PrivateBus> bus;
  std::int64_t period = 0;
  kvtest::TempDir dir;
  std::shared_ptr<dbus::Connection> conn;
  std::shared_ptr<kc::Client> client;
  std::shared_ptr<in::DestinationStore> destStore;
  std::shared_ptr<in::DispatcherStore> dispatchers;
  std::unique_ptr<RecordingUploader> service;
};

TEST_F(Service, FreshStatisticsUnknownListAndIntrospection) {
  // Without its destination the service has no "disk." figures to report and an empty list to
  // return, which leaves just the "Dbus." ones to compare.
  destStore->RemoveDestination("disk");
  json out = python(
      {svc("GetStatistics"), svc("ListRecordings"), svc("ListRecordingDestinations"),
       call(std::string(kServicePath), std::string(kIntrospectableInterface), "Introspect")});
  // The comparison depends on the order, so the figures must arrive sorted by name, as they are
  // listed here.
  const json zero = [] {
    json pairs = json::array();
    for (const char* k :
         {"CurrentOutstandingChunkData", "CurrentOutstandingChunks", "CurrentRecordingPaths",
          "CurrentRecordingSegments", "MaxOutstandingChunkData", "MaxOutstandingChunks",
          "RemoveRecordingSegmentError", "ReuseRecordingSegments", "TotalRecordingSegmentPaths",
          "TotalRecordingSegments"}) {
      pairs.push_back(json::array({std::string("Dbus.") + k, "0"}));
    }
    return pairs;
  }();
  EXPECT_EQ(out[0], reply(json::array({zero})));
  EXPECT_EQ(out[1], (json{{"error", std::string(kUnknownMethod)},
                          {"message", "Unknown / invalid method"}}));
  // One returned value that is an empty array, which is not the same as a reply without values,
  // reply(json::array()).
  EXPECT_EQ(out[2], reply(json::array({json::array()})));
  EXPECT_EQ(out[3], reply(json::array({IntrospectionDocument(kServiceDocument)})));
  const std::string doc = IntrospectionDocument(kServiceDocument);
  EXPECT_EQ(doc.find("ListRecordings\""), std::string::npos);
  for (const char* m : {"\"CreateRecording\"", "\"CreateRecordingWithStorage\"",
                        "\"CreateRecordingWithDestination\"", "\"ListRecordingDestinations\"",
                        "\"GetStatistics\""}) {
    EXPECT_NE(doc.find(m), std::string::npos) << m;
  }
}

// The rows run in order against one service and build on each other: the later "cam1" is refused
// only because "cam-1" already holds its path.
TEST_F(Service, CreateReusesRefusesAndNamesPaths) {
  const std::string base(kServicePath);
  struct Row {
    json call;
    json want;
  };
  // Row two names an unknown destination but succeeds, since the recording exists already; "r9" is
  // new, so there the destination matters. "-" is fit for an object key but sanitizes to nothing,
  // which leaves a path ending in "/" that D-Bus refuses. "a/b/" would sanitize to "b", yet its
  // empty last level is refused for the key. The last row has the wrong signature and is answered
  // by the D-Bus layer.
  const Row rows[] = {
      {svc("CreateRecording", "si", {"cam-1/rec.2", 5}), reply({base + "/rec2"})},
      {svc("CreateRecordingWithDestination", "ssi", {"nowhere", "cam-1/rec.2", 9}),
       reply({base + "/rec2"})},
      {svc("CreateRecordingWithStorage", "ssi", {"disk", "x y", -1}), reply({base + "/xy"})},
      {svc("CreateRecordingWithDestination", "ssi", {"nowhere", "r9", 1}),
       failed("destination 'nowhere' is not configured")},
      {svc("CreateRecording", "si", {"-", 1}),
       failed("dbus: Invalid path name: \"" + base + "/\"")},
      {svc("CreateRecording", "si", {"..", 1}),
       failed("recording id '..' cannot be used in an object key: it has an empty, \".\" or \"..\" "
              "level")},
      {svc("CreateRecording", "si", {"", 1}),
       failed("recording id '' cannot be used in an object key: it is empty")},
      {svc("CreateRecording", "si", {"a/b/", 1}),
       failed("recording id 'a/b/' cannot be used in an object key: it has an empty, \".\" or "
              "\"..\" level")},
      {svc("CreateRecording", "si", {"cam-1", 1}), reply({base + "/cam1"})},
      {svc("CreateRecording", "si", {"cam1", 1}),
       failed("recording id 'cam1' has the object path " + base +
              "/cam1 of the recording 'cam-1'")},
      {svc("CreateRecording", "si", {"cam-1", 1}), reply({base + "/cam1"})},
      {svc("CreateRecording", "s", {"typed"}),
       {{"error", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"message",
         "Invalid arguments 's' to call com.quarn.kelv.ingest1.CreateRecording(), expecting "
         "'si'."}}},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(r.call);
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(out[i], rows[i].want) << rows[i].call.dump();
  auto m = stats();
  // The paths ending in rec2, xy and cam1; reused and refused recordings add nothing.
  EXPECT_EQ(m["Dbus.CurrentRecordingPaths"], "3");
  // rfind from position 0 returns 0 just when the name starts with "nowhere": a refused
  // destination must leave no figures behind.
  for (const auto& [k, v] : m) EXPECT_NE(k.rfind("nowhere", 0), 0u) << k;
}

// Follows one segment id through opening, reuse, chunks, a refused and an accepted stop, and
// opening again, and checks the counters after each half.
TEST_F(Service, SegmentLifecycleCountersAndIntrospection) {
  const std::string rec = one(svc("CreateRecording", "si", {"R", -1}))["reply"][0];
  const std::string seg = rec + "/a1";
  json out = python({startSegment(rec, "a1"), startSegment(rec, "a1")});
  EXPECT_EQ(out[0], reply({seg}));
  EXPECT_EQ(out[1], reply({seg}));
  auto m = stats();
  // Both calls count as a start, the second also as a reuse.
  EXPECT_EQ(m["Dbus.TotalRecordingSegments"], "2");
  EXPECT_EQ(m["Dbus.ReuseRecordingSegments"], "1");
  EXPECT_EQ(m["Dbus.CurrentRecordingSegments"], "1");
  // The length of the path is added once, because a reuse returns before that step.
  EXPECT_EQ(m["Dbus.TotalRecordingSegmentPaths"], std::to_string(seg.size()));

  const std::string segIface(kSegmentInterface);
  std::string chunk = dir.file("c1", "chunk-one");
  // The order matters: "a-1" must come while "a1" is open, the bad stop before the good one, and
  // the last two calls after the segment is gone.
  out = python({
      call(seg, std::string(kIntrospectableInterface), "Introspect"),
      startSegment(rec, "a-1"),
      call(seg, segIface, "AddChunk", "sssiss",
           {kStart, "20240131T230001.000Z", "v", 1, chunk, ""}),
      call(seg, segIface, "AddChunk", "sssiss",
           {kStart, "20240131T230001.000Z", "nope", 2, chunk, ""}),
      call(seg, segIface, "StopSegment", "s", {"garbage"}),
      call(seg, segIface, "StopSegment", "s", {"20240131T230002.000Z"}),
      call(seg, segIface, "AddChunk", "sssiss",
           {kStart, "20240131T230001.000Z", "v", 3, chunk, ""}),
      startSegment(rec, "a1"),
  });
  const std::string doc = out[0]["reply"][0];
  EXPECT_EQ(doc, IntrospectionDocument(kSegmentDocument));
  // The space after "<node>" comes from the frame, the newline and tab from the document itself.
  EXPECT_EQ(doc.rfind("<node> \n\t<interface name=\"com.quarn.kelv.ingest.segment1\">", 0), 0u);
  EXPECT_EQ(out[1],
            failed("segment id 'a-1' has the object path " + seg + " of the open segment 'a1'"));
  // False is the answer for an accepted chunk; a refusal is an error, as in the next result for
  // the undeclared track "nope".
  EXPECT_EQ(out[2], reply({false}));
  EXPECT_EQ(out[3]["error"], kFailed);
  EXPECT_FALSE(out[4].contains("reply")) << out[4];  // a refused stop keeps the object
  // StopSegment returns nothing, so success is a reply with no values.
  EXPECT_EQ(out[5], reply(json::array()));
  // The stop took the exports away, so this is the bus layer's UnknownMethod and not the Failed
  // that a refused chunk gets.
  EXPECT_EQ(out[6]["error"], "org.freedesktop.DBus.Error.UnknownMethod") << out[6];
  // The stop freed both the id and the path, so the same id opens a new segment at the same place.
  EXPECT_EQ(out[7], reply({seg}));
  m = stats();
  EXPECT_EQ(m["Dbus.TotalRecordingSegments"], "4");  // the refused a-1 counts too
  // Still 1: the last "a1" found no open segment and was created anew.
  EXPECT_EQ(m["Dbus.ReuseRecordingSegments"], "1");
  // One opened, one stopped, one opened again.
  EXPECT_EQ(m["Dbus.CurrentRecordingSegments"], "1");
  EXPECT_EQ(m["Dbus.RemoveRecordingSegmentError"], "0");
  EXPECT_EQ(m["disk.Uploader.UploadsFailed"], "0");
  // The 9 bytes of "chunk-one", the one chunk that was accepted.
  EXPECT_EQ(m["disk.dispatcher.DataSendTotal"], "9");
  EXPECT_EQ(m.count("disk.dispatcher.DataSentDuration"), 1u);

  // The keys are made of the day, the recording id and the start time with its separators taken
  // out: 20240131T230000.000Z becomes 20240131230000000.
  const std::string prefix = "kelv-storage/recordings/20240131/R/20240131230000000";
  // Read without any wait, so the chunk has to be in the store by the time the calls above have
  // been answered.
  EXPECT_EQ(body(prefix + "/v/20240131230000000-20240131230001000"), "chunk-one");
  // The recording was created with -1, which ends up as 168; the descriptor test below shows that
  // 0 stays 0.
  EXPECT_EQ(stat(prefix + "/attributes").Metadata.at("retentiontime"), "168");
}

int openDescriptors() {
  // The count includes ".", ".." and the descriptor of the directory stream itself. They are there
  // each time, so only the difference between two counts means anything.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST_F(Service, ChunksByDescriptorAndRefusedDescriptorsLeaveNothingOpen) {
  const std::string rec = one(svc("CreateRecording", "si", {"F", 0}))["reply"][0];
  const std::string seg = one(startSegment(rec, "s"))["reply"][0];
  const std::string segIface(kSegmentInterface);
  std::string chunk = dir.file("c", "by-descriptor");
  json ok = one(call(seg, segIface, "AddChunkFd", "sssihs",
                     {kStart, "20240131T230001.000Z", "v", 1, {{"fd", chunk}}, ""}));
  EXPECT_EQ(ok, reply({false}));
  std::vector<json> refused;
  // A hundred calls, each with a descriptor and its own index (2 to 101), all refused for the
  // undeclared track. One descriptor kept per call would raise the count by 100.
  for (int i = 0; i < 100; ++i) {
    refused.push_back(
        call(seg, segIface, "AddChunkFd", "sssihs",
             {kStart, "20240131T230001.000Z", "undeclared", 2 + i, {{"fd", chunk}}, ""}));
  }
  // Taken after the first accepted chunk, so that what the service opens for its first work is not
  // mistaken for a leak.
  const int before = openDescriptors();
  json out = python(refused);
  for (const auto& r : out) EXPECT_EQ(r["error"], kFailed) << r;
  EXPECT_EQ(openDescriptors(), before);
  // The calls came one after the other, so no two were in flight together; a refused chunk that
  // kept its count would push up both figures.
  EXPECT_EQ(stats()["Dbus.MaxOutstandingChunks"], "1");
  EXPECT_EQ(stats()["Dbus.CurrentOutstandingChunks"], "0");
  EXPECT_EQ(body("kelv-storage/recordings/20240131/F/20240131230000000/v/"
                 "20240131230000000-20240131230001000"),
            "by-descriptor");
  EXPECT_EQ(stat("kelv-storage/recordings/20240131/F/20240131230000000/attributes")
                .Metadata.at("retentiontime"),
            "0");
}

}  // namespace
}  // namespace kelv::ingest::dbusingest
