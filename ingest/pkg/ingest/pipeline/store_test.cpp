// The recording model against a real file-system store in a temporary directory: every object is
// written with PutObject as a worker would, then read back with Stat and Get.
#include <gtest/gtest.h>

#include "ingest/pkg/ingest/pipeline/worker.hpp"
#include "ingest/pkg/ingest/recording/fake_dispatcher_testing.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"

namespace kelv::ingest {
namespace {

using namespace kelv::ingest::testing;
namespace kc = kelv::client;

// Writes each object at once, the way a worker's upload would, and remembers what was lost.
class StoreDispatcher : public Dispatcher {
 public:
  StoreDispatcher(std::shared_ptr<kc::Client> client, std::string bucket)
      : client(std::move(client)), bucket(std::move(bucket)) {}
  // There is no queue and there are no workers here, so starting, stopping and statistics have
  // nothing to do.
  void GetStatistics(Metadata&, std::string_view) override {}
  base::Result<void> Start() override { return {}; }
  void Stop() override {}
  base::Result<void> PrepareUpload(std::shared_ptr<Uploadable> u, UploadSettingsPtr) override {
    Metadata metadata = u->getAttributes();
    // The data must be at its start before the put reads it; a failed rewind takes the place of
    // the put's result and is recorded as a loss below.
    auto off = u->Rewind();
    base::Result<void> r =
        off ? PutObject(kc::Context(), *client, bucket, *u, metadata) : base::fail(off.error());
    if (!r) lost.push_back(u->getUploadPath() + ": " + r.error().text());
    // The object is released whether or not the put succeeded, as a worker's Teardown would do.
    u->uploadFinished();
    // A loss is not reported to the caller, so the recording model carries on and the tests look
    // into lost instead.
    return {};
  }
  std::shared_ptr<kc::Client> client;
  std::string bucket;
  std::vector<std::string> lost;
};

// A fresh store with bucket "b" for one test. The directory is declared first and so destroyed
// last, after this struct has let go of the client and dispatcher that work in it.
struct Store {
  TempDir dir;
  std::shared_ptr<kc::Client> client;
  std::shared_ptr<StoreDispatcher> dispatcher;
  Store() {
    client = *kc::fs::NewFsClient(dir.path, false, false);
    EXPECT_TRUE(client->CreateBucket(kc::Context(), "b"));
    dispatcher = std::make_shared<StoreDispatcher>(client, "b");
  }
  kc::ObjectInfo stat(const std::string& key) {
    auto info = client->Stat(kc::Context(), "b", key);
    EXPECT_TRUE(info) << key << ": " << (info ? "" : info.error().text());
    // A missing object has already failed the test above; the empty info lets the remaining checks
    // run instead of dereferencing an error.
    return info ? *info : kc::ObjectInfo{};
  }
  bool exists(const std::string& key) { return client->Stat(kc::Context(), "b", key).has_value(); }
};

TEST(RealStore, ObjectsReadBackWithTheirMetadata) {
  Store s;
  auto rec = *Recording::New("cam-1/R", "d", fixed(s.dispatcher), 168, 3600);
  // The segment's start names its folder once the punctuation is gone: 20240131T230000.000Z
  // becomes 20240131/…/20240131230000000. The chunk below ends on the next day but stays under
  // this folder.
  auto seg = *RecordingSegment::CreateRecordingSegment(
      rec, "seg", "20240131T230000.000Z", "cam", {{"Location", "Hall"}, {"triggertime", "t"}},
      {track{"1", "1", "video/x", 2, false, {{"FPS", "25"}}}});
  std::string chunk = s.dir.file("chunk", std::string(5000, 'x') + "end");
  ASSERT_TRUE(seg->AddChunk("20240131T235959.123Z", "20240201T000001.123Z", "1", 1, chunk, ""));
  ASSERT_TRUE(seg->StopSegment("20240201T000002.000Z"));
  // The dispatcher hides losses from the segment, so this is the check that every put went
  // through.
  EXPECT_EQ(s.dispatcher->lost, std::vector<std::string>{});

  const std::string prefix = "kelv-storage/recordings/20240131/cam-1/R/20240131230000000";
  auto c = s.stat(prefix + "/1/20240131235959123-20240201000001123");
  // 5000 times "x" plus the three characters of "end".
  EXPECT_EQ(c.Size, 5003);
  EXPECT_EQ(c.ContentType, "application/octet-stream");
  EXPECT_EQ(c.Metadata,
            (kc::StringMap{{"starttime", "20240131235959123"}, {"stoptime", "20240201000001123"}}));
  auto body = s.client->Get(kc::Context(), "b", prefix + "/1/20240131235959123-20240201000001123");
  ASSERT_TRUE(body);
  EXPECT_EQ(*kc::ReadAll(**body), std::string(5000, 'x') + "end");
  (void)(*body)->Close();

  // The attributes object has no content; everything it says is in its metadata. Segment
  // attributes keep their names, while track values get the track's id in front, so FPS of track 1
  // is read back as 1_fps, in lower case like Location. The retention of 168 given to the
  // recording shows up here as well.
  auto a = s.stat(prefix + "/attributes");
  EXPECT_EQ(a.Size, 0);
  EXPECT_EQ(a.Metadata, (kc::StringMap{{"version", "1.0"},
                                       {"retentiontime", "168"},
                                       {"attrid", seg->GetAttrid()},
                                       {"location", "Hall"},
                                       {"triggertime", "t"},
                                       {"1_channel", "1"},
                                       {"1_mimetype", "video/x"},
                                       {"1_chunkduration", "2"},
                                       {"1_fps", "25"}}));
  // Written at the start and again at the stop: the later content is the one stored.
  auto i = s.stat("kelv-storage/index/in/cam-1/R_20240131230000000.csv");
  EXPECT_EQ(i.Size, 0);
  // This is the time given to StopSegment, not the end of the last chunk, which was
  // 20240201000001123.
  EXPECT_EQ(i.Metadata.at("stoptime"), "20240201000002000");
  EXPECT_EQ(i.Metadata.at("groupid"), "cam-1/R");
}

TEST(RealStore, TooMuchMetadataLosesOnlyTheAttributesObject) {
  Store s;
  // The metadata is made too large by the number of tracks. Each track adds a channel, a mimetype
  // and a chunkduration entry under its id; for track7 the names and values come to 14+7, 15+20
  // and 20+4 characters, 80 in all, so 40 tracks need at least 3200 against a limit of 2048.
  auto rec = *Recording::New("R", "d", fixed(s.dispatcher), 1, 3600);
  std::vector<track> tracks;
  for (int t = 0; t < 40; ++t) {
    tracks.push_back(
        track{"track" + std::to_string(t), "channel", "video/some-long-type", 2000, false, {}});
  }
  auto seg =
      *RecordingSegment::CreateRecordingSegment(rec, "seg", "20240131T230000.000Z", "", {}, tracks);
  std::string chunk = s.dir.file("chunk", "data");
  // The chunk is accepted although the attributes object is lost, because the loss stays inside
  // the dispatcher.
  ASSERT_TRUE(
      seg->AddChunk("20240131T230000.000Z", "20240131T230001.000Z", "track7", 1, chunk, ""));
  const std::string prefix = "kelv-storage/recordings/20240131/R/20240131230000000";
  // Exactly one loss: the index and the chunk carry little metadata of their own and must still be
  // stored.
  ASSERT_EQ(s.dispatcher->lost.size(), 1u);
  EXPECT_EQ(s.dispatcher->lost[0], prefix + "/attributes: meta data exeeds maximum (2048) size");
  EXPECT_FALSE(s.exists(prefix + "/attributes"));
  EXPECT_TRUE(s.exists("kelv-storage/index/in/R_20240131230000000.csv"));
  EXPECT_EQ(s.stat(prefix + "/track7/20240131230000000-20240131230001000").Size, 4);
}

// Metadata names are kept as the recorder gave them; the store lower-cases them, so a recorder's
// "Version" meets the model's "version" there.
TEST(RealStore, RecorderVersionNextToOurs) {
  Store s;
  auto rec = *Recording::New("R", "d", fixed(s.dispatcher), 1, 3600);
  auto seg = *RecordingSegment::CreateRecordingSegment(rec, "seg", "20240131T230000.000Z", "",
                                                       {{"Version", "9"}}, {});
  // No chunk is added in this test, yet both the attributes and the index are expected in the
  // store after this call.
  ASSERT_TRUE(seg->GetUploadPath());
  EXPECT_EQ(s.dispatcher->lost, std::vector<std::string>{});
  auto a = s.stat("kelv-storage/recordings/20240131/R/20240131230000000/attributes");
  // The two spellings end up as a single entry, and it must hold the model's 1.0 rather than the
  // recorder's 9.
  ASSERT_EQ(a.Metadata.count("version"), 1u);
  EXPECT_EQ(a.Metadata.at("version"), "1.0");
  EXPECT_EQ(s.stat("kelv-storage/index/in/R_20240131230000000.csv").Metadata.at("version"), "1.0");
}

}  // namespace
}  // namespace kelv::ingest
