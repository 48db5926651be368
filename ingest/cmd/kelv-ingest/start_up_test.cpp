// kelv-ingest as a child process on a private bus, with python3-dbus fakes of the storage manager
// and the recorder: the start-up sequence, the default disk, the sub-commands, and every object
// a recording leaves in the file store, read back through the store client.
#include "ingest/cmd/kelv-ingest/start_up.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/daemon_testing.hpp"
#include "libs/kelv/client/fs/fs_client.hpp"
#include "libs/kelv/client/s3/s3_client.hpp"

namespace kelv::ingest::cmd {
namespace {

namespace kc = kelv::client;
using json = nlohmann::json;
using namespace std::chrono_literals;

// GetHostAndPort cuts the endpoint at each colon and goes on only with exactly two parts. So a
// bracketed IPv6 address is refused as well: "[::1]:80" falls into "[", "", "1]" and "80", four
// parts.
TEST(GetHostAndPort, SplitsAtEveryColon) {
  struct Row {
    std::string endpoint, host;
    std::int64_t port;
    // Empty marks a row that must succeed; otherwise this is the whole error text, compared for
    // equality.
    std::string error;
  };
  // The number in a port error depends on how far parsing came. "h:70000" and "h:-1" are read in
  // full and fail the range check, so the message names them, while "h:x" and "h:" are not numeric
  // and the port is set back to 0 before the message is built. The host is checked before the
  // port, so ":9000" reports the host.
  const Row rows[] = {
      {"localhost:9000", "localhost", 9000, ""},
      {"h:0", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h", "", 0, "Can not split h"},
      {"a:b:c", "", 0, "Can not split a:b:c"},
      {"[::1]:80", "", 0, "Can not split [::1]:80"},
      {":9000", "", 0, "Invalid hostname from input: :9000"},
      {"h:70000", "", 0, "invalid port number: 70000"},
      {"h:-1", "", 0, "invalid port number: -1"},
      {"h:x", "", 0, "invalid port number: 0"},
      {"h:", "", 0, "invalid port number: 0"},
  };
  for (const Row& r : rows) {
    auto got = GetHostAndPort(r.endpoint);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.endpoint << ": " << got.error().text();
      EXPECT_EQ(got->first, r.host);
      EXPECT_EQ(got->second, r.port);
    } else {
      ASSERT_FALSE(got) << r.endpoint;
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
}

class Daemon : public DaemonTest {
 protected:
  // Starts the fake storage manager with its disk mounted at dir.path/mnt and waits up to 20 s for
  // its line "ready", so that a daemon started after this call does not race the fake's own start.
  // `extra` goes behind the fixed arguments and picks the fault to play.
  kvtest::Child storageManager(std::vector<std::string> extra) {
    std::vector<std::string> a{kPython, kFakes + "storage_manager.py", "--mount",
                               dir.path + "/mnt"};
    a.insert(a.end(), extra.begin(), extra.end());
    auto c = kvtest::Child::spawn(a);
    // EXPECT instead of ASSERT, because a failing ASSERT returns without a value, which does not
    // compile in a function that returns a Child.
    EXPECT_TRUE(c);
    auto line = c->readLine(20s);
    EXPECT_TRUE(line && *line == "ready") << (line ? *line : line.error().text());
    return std::move(*c);
  }
};

// Counts the places where `what` begins. The search resumes one character after the last hit, so
// overlapping hits count too: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Daemon, RecordingByPathAndFdLandsInTheFileStore) {
  // The store client below opens this root and lists "b" as its bucket, so the uploads are read
  // back from the directory made here.
  std::filesystem::create_directories(dir.path + "/root/buckets/b");
  start({"-destination", "file", "-rootdir", dir.path + "/root", "-bucketname", "b",
         "-destinationid", "D", "-segmentperiod", "4"});

  auto fresh = client({"GetStatistics"});
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  // Each figure is printed on a line of its own, so counting newlines counts figures: ten of the
  // bus, the same ten a daemon without destinations prints, and eleven of D's uploader.
  EXPECT_EQ(count(fresh.out, "\n"), 10u + 11u) << fresh.out;  // the uploader's; no dispatcher yet
  EXPECT_NE(fresh.out.find("\"Dbus.TotalRecordingSegments\":\"0\"\n"), std::string::npos);
  EXPECT_NE(fresh.out.find("\"D.Uploader.QueueCurrentDepth\":\"0\"\n"), std::string::npos);
  auto dests = client({"GetDestinations"});
  EXPECT_EQ(dests.status, 0);
  EXPECT_EQ(dests.out, "\"D\"\n");

  kvtest::TempDir work;
  auto rec = kvtest::run({kPython, kFakes + "recorder.py", "--workdir", work.path}, {}, 60s);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->status, 0) << rec->out << rec->err;
  // The report is the JSON array that ends the recorder's output, cut out from the last "[". It
  // therefore must hold no nested array and no "[" inside a string, or the cut would start too
  // late.
  const std::string last = rec->out.substr(rec->out.rfind('[', rec->out.size() - 1));
  json sent = json::parse(last);
  ASSERT_EQ(sent.size(), 8u);
  // The store may be listed only after these 14 uploads, since they can still be under way when
  // the recorder has ended.
  awaitUploads(8 + 2 + 4);  // chunks, two attributes, each slice's index at its start and its end

  auto store = *kc::fs::NewFsClient(dir.path + "/root", false, false);
  std::map<std::string, kc::ObjectInfo> objects = ListObjects(*store, "b");
  // Keeps only the digits of a time stamp, the form used in object names and metadata:
  // "20240131T100000.000Z" becomes "20240131100000000". The cast is needed because isdigit is
  // undefined for a negative char.
  auto compact = [](const std::string& t) {
    std::string out;
    for (char ch : t) {
      if (std::isdigit(static_cast<unsigned char>(ch))) out += ch;
    }
    return out;
  };
  // Every chunk under a slice of the recording, by track, named by its start and stop; with a
  // period of 4 s the chunks fall into two slices, each with its attributes and index.
  const std::string recPrefix = "kelv-storage/recordings/";
  // Collects what is left of each chunk's key once track and times are cut off. Chunks of the same
  // slice give the same string, so the size of the set is the number of slices.
  std::set<std::string> slices;
  for (const auto& c : sent) {
    const std::string start = compact(c["start"]), stop = compact(c["stop"]);
    const std::string tail = "/demo-cam/rec-1/";
    const std::string name = "/" + std::string(c["track"]) + "/" + start + "-" + stop;
    std::string key;
    for (const auto& [k, info] : objects) {
      // Looks for a key under the recordings prefix that ends in `name`. The size comparison must
      // come first: for a shorter key the unsigned subtraction would wrap round and compare would
      // throw.
      if (k.rfind(recPrefix, 0) == 0 && k.size() > name.size() &&
          k.compare(k.size() - name.size(), name.size(), name) == 0) {
        key = k;
      }
    }
    // Stops here when no object matched, because the substr below subtracts the length of `name`
    // from the length of the key.
    ASSERT_FALSE(key.empty()) << name;
    EXPECT_NE(key.find(tail), std::string::npos) << key;
    slices.insert(key.substr(0, key.size() - name.size()));
    // The key was found in the map, so operator[] adds no entry here. The exact count of objects
    // at the end of the test relies on that.
    EXPECT_EQ(objects[key].Size, c["size"].get<std::int64_t>());
    // Compares the whole map, so a chunk that carries any further metadata fails too.
    EXPECT_EQ(objects[key].Metadata, (kc::StringMap{{"starttime", start}, {"stoptime", stop}}));
    auto body = store->Get(kc::Context(), "b", key);
    ASSERT_TRUE(body);
    EXPECT_EQ(*kc::ReadAll(**body), std::string(c["body"]));
    (void)(*body)->Close();
  }
  EXPECT_EQ(slices.size(), 2u);
  for (const std::string& slice : slices) {
    ASSERT_TRUE(objects.contains(slice + "/attributes")) << slice;
    const auto& a = objects[slice + "/attributes"].Metadata;
    EXPECT_EQ(a.at("retentiontime"), "24");
    EXPECT_EQ(a.at("location"), "Hall");
    EXPECT_EQ(a.at("video_resolution"), "1920x1080");
    EXPECT_EQ(a.at("audio_mimetype"), "audio/aac");
    // The last part of the slice's path is its start, which also names its index in a separate
    // tree: a slice ending in "demo-cam/rec-1/S" has the index "demo-cam/rec-1_S.csv".
    const std::string sliceStart = slice.substr(slice.rfind('/') + 1);
    const std::string index = "kelv-storage/index/in/demo-cam/rec-1_" + sliceStart + ".csv";
    ASSERT_TRUE(objects.contains(index)) << index;
    EXPECT_EQ(objects[index].Metadata.at("groupid"), "demo-cam/rec-1");
  }
  // Chunks, two attributes and two index objects, nothing else.
  EXPECT_EQ(objects.size(), sent.size() + 4);

  // The recorder has ended its segments, so none is current, but the recording's own path is still
  // registered. The dispatcher's figures, absent from the first call, have now appeared.
  auto st = client({"GetStatistics"});
  EXPECT_NE(st.out.find("\"Dbus.CurrentRecordingPaths\":\"1\"\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"Dbus.CurrentRecordingSegments\":\"0\"\n"), std::string::npos);
  EXPECT_NE(st.out.find("\"D.Uploader.UploadsFailed\":\"0\"\n"), std::string::npos);
  // Only the name is checked; the value is left open.
  EXPECT_NE(st.out.find("\"D.dispatcher.DataSendTotal\":\""), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(Daemon, DefaultDiskAfterTheStorageManagerAndTheBucketAppear) {
  // The fake refuses its first three requests, which gives the three waiting lines counted below.
  auto manager = storageManager({"--disk-id", "disk-7", "--fail-first", "3"});
  // The bucket does not exist yet, so the start is awaited only up to the line that says so.
  // Waiting for the bus registration would hang, as StartUp reaches it only after the default disk
  // is set up.
  start({"-localdisks"}, "Waiting for kelv manager to setup file structures");
  EXPECT_EQ(count(log, "<6>Waiting for Storage Manager\n"), 3u) << log;
  // What the device's kelv manager prepares: the bucket and the store's work directory.
  std::filesystem::create_directories(dir.path + "/mnt/kelv/buckets/quarn");
  std::filesystem::create_directories(dir.path + "/mnt/kelv/work");
  // By this line the disk step is over, so its message must already be in the log.
  readUntil("Main DBus API registered at");
  EXPECT_NE(log.find("<6>Added default file destination 'disk-7'\n"), std::string::npos) << log;
  EXPECT_EQ(client({"GetDestinations"}).out, "\"disk-7\"\n");
  // Not persisted: nothing in the destination directory.
  EXPECT_TRUE(!std::filesystem::exists(dir.path + "/dest") ||
              std::filesystem::is_empty(dir.path + "/dest"));
  // The default id is the disk's when no destination kind is named.
  kvtest::TempDir work;
  auto rec = kvtest::run(
      {kPython, kFakes + "recorder.py", "--workdir", work.path, "--recording", "r"}, {}, 60s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, 0) << rec->err;
  // Without -segmentperiod the chunks stay in one slice: 8 chunks, one attributes object and the
  // index twice make 11 uploads, which leave 10 objects.
  awaitUploads(8 + 1 + 2);
  auto store = *kc::fs::NewFsClient(dir.path + "/mnt/kelv", false, false);
  auto objects = ListObjects(*store, "quarn");
  EXPECT_EQ(objects.size(), 8u + 2u) << "chunks, attributes and index of one slice";
}

TEST_F(Daemon, StorageManagerAnswersWithoutUsableProperties) {
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{"--without", "DiskId"}, {"--diskid-as-int"}}) {
    auto manager = storageManager(extra);
    auto r = runToEnd({"-localdisks"});
    EXPECT_EQ(r.status, 1);
    // The text is compared up to "gave ", the part that the missing and the wrongly typed DiskId
    // have in common.
    EXPECT_NE(r.out.find("<3>No disks are defined, can't continue: default disk destination: Could "
                         "not get default "
                         "disk from storage manager: the storage manager gave "),
              std::string::npos)
        << r.out;
  }
}

TEST_F(Daemon, NoStorageManagerGivesUpAfterSixteenAttempts) {
  // The time limit has to outlast all the pauses between the attempts.
  auto r = runToEnd({"-localdisks"}, 60s);
  EXPECT_EQ(r.status, 1);
  // One waiting line falls between two attempts, so 16 attempts give 15. The last failure is
  // reported as the fatal error instead.
  EXPECT_EQ(count(r.out, "<6>Waiting for Storage Manager\n"), 15u);
  EXPECT_NE(r.out.find("<3>No disks are defined, can't continue: default disk destination: Could "
                       "not get default "
                       "disk from storage manager: get properties: "),
            std::string::npos)
      << r.out;
}

TEST_F(Daemon, DefaultDestinationKinds) {
  struct Row {
    std::vector<std::string> args;
    int status;  // -1: keeps running
    // Substrings that the output must contain, so a row may give just the end of a line. The
    // prefix is the journal level: <3> error, <4> warning, <6> info. A doubled newline comes from
    // a message that brings its own besides the logger's.
    std::vector<std::string> lines;
  };
  // The reason in "not active (...)" depends on the path taken. An unknown kind such as "s3"
  // attempts nothing, so StartUp names the last earlier error, here the missing proxy file. The
  // "file" row was attempted and names its own error. Port 0 passes GetHostAndPort, so "h:0" keeps
  // running. The directory row ends with 2 even for "none", because the destination store is made
  // before the default destination is looked at.
  const std::vector<Row> rows = {
      {{"-destination", "azure"},
       1,
       {"<6>Creating a Azure destination\n",
        "<3>You need to provide values for -accesskeyid and/or -secreteaccesskey\n"}},
      {{"-destination", "azure", "-accesskeyid", "acct"}, 1, {"-secreteaccesskey\n"}},
      {{"-destination", "minio", "-endpoint", "h"},
       1,
       {"<6>Creating a minio destination\n", "<3>endpoint is not correct 'h'\n\n"}},
      {{"-destination", "minio", "-endpoint", ":9000"},
       1,
       {"<3>endpoint is not correct ':9000'\n"}},
      {{"-destination", "minio", "-endpoint", "h:70000"},
       1,
       {"<3>endpoint is not correct 'h:70000'\n"}},
      {{"-destination", "minio", "-endpoint", "h:0", "-secretaccesskey", ""},
       -1,
       {"<6>Creating a minio destination\n",
        "<4>S3 destination HDD_DISK has no secret key: its requests are sent unsigned\n"}},
      {{"-destination", "azurite"},
       1,
       {"<6>Creating a Azurite destination\n",
        "<3>You need to provide values for -azuriteAccountName and/or -azuriteAccountKey\n"}},
      {{"-destination", "azurite", "-azuriteAccountName", "n"},
       1,
       {"<3>You need to provide values for -azuriteAccountName and/or -azuriteAccountKey\n"}},
      {{"-destination", "azurite", "-azuriteAccountName", "n", "-azuriteAccountKey", "k"},
       1,
       {"<3>You need to provide values for -azuriteUrl\n"}},
      {{"-destination", "s3"},
       -1,
       {"<3>'s3' destination is not supported\n\n",
        "<6>default destination not active (open " + dir.path +
            "/proxy/proxy.config: No such file or directory)\n"}},
      {{"-destination", "none", "-configDir", "/proc/self/no/dest"},
       2,
       {"<3>Could not create /proc/self/no/dest"}},
      {{"-destination", "file", "-rootdir", ""},
       -1,
       {"<6>Creating a File destination \n", "<6>default destination not active ("}},
  };
  for (const Row& row : rows) {
    // Labels a failure with the kind and the last argument, so a row needs at least two arguments.
    SCOPED_TRACE(row.args[1] + " " + (row.args.size() > 2 ? row.args.back() : ""));
    std::string out;
    // A row with an exit code must end by itself. The others are checked on what start returned
    // and must then stop with 0 when told to.
    if (row.status >= 0) {
      auto r = runToEnd(row.args);
      EXPECT_EQ(r.status, row.status);
      out = r.out;
    } else {
      out = start(row.args);
      EXPECT_EQ(daemon.stop(), 0);
    }
    for (const auto& l : row.lines)
      EXPECT_NE(out.find(l), std::string::npos) << l << " in\n" << out;
  }
}

TEST_F(Daemon, SecondDaemonAndSubCommandsWithoutDaemon) {
  auto none = client({"GetStatistics"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("kelv-ingest: getStatistics: "), std::string::npos) << none.out;
  // Level 0 silences the message but not the failure: the exit code is still 1.
  auto quiet = client({"-log-level", "0", "GetDestinations"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");

  start({});
  // The first daemon holds the bus name and the request forbids queueing, so the second gets a
  // reply other than primary owner at once and exits with 1.
  auto second = runToEnd({});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("<3>Dbus name already taken\n"), std::string::npos) << second.out;
  // Without destinations: nothing listed, the ten figures of the bus.
  auto dests = client({"GetDestinations"});
  EXPECT_EQ(dests.status, 0);
  EXPECT_EQ(dests.out, "");
  auto st = client({"GetStatistics"});
  EXPECT_EQ(count(st.out, "\n"), 10u);
  // Together with the line count above this shows that all ten figures are zero.
  EXPECT_EQ(count(st.out, "\":\"0\"\n"), 10u);
  // rfind from position 0 can match only at the very start, so this checks which figure is printed
  // first.
  EXPECT_EQ(st.out.rfind("\"Dbus.CurrentOutstandingChunkData\":\"0\"\n", 0), 0u) << st.out;
}

// The S3 kind against moto checking every signature: the recording lands in `bucketname`.
TEST_F(Daemon, MinioDestinationUploadsIntoItsBucket) {
  auto moto = kvtest::Child::spawn(
      {"python3", std::string(KV_SOURCE_DIR) + "/testing/moto_peer.py", "strict"});
  ASSERT_TRUE(moto) << moto.error().text();
  // The peer reports its port and its key pair in one line of JSON. They are known only now, so
  // the daemon gets them on its command line.
  auto line = moto->readLine(180s);
  ASSERT_TRUE(line) << "moto did not start: " << line.error().text();
  const json info = json::parse(*line);
  const std::int64_t port = info["port"].get<std::int64_t>();
  const std::string key = info["key"], secret = info["secret"];
  auto admin = kc::s3::NewAWSS3Client(key, secret, "", "127.0.0.1",
                                      static_cast<std::uint64_t>(port), false, "")
                   .value();
  // The bucket is made before the daemon starts. The same client later reads the objects back,
  // independently of the daemon.
  ASSERT_TRUE(admin->CreateBucket(kc::Context(), "kv-minio"));

  start({"-destination", "minio", "-endpoint", "127.0.0.1:" + std::to_string(port), "-accesskeyid",
         key, "-secretaccesskey", secret, "-bucketname", "kv-minio", "-destinationid", "M"});
  EXPECT_EQ(client({"GetDestinations"}).out, "\"M\"\n");
  kvtest::TempDir work;
  auto rec = kvtest::run(
      {kPython, kFakes + "recorder.py", "--workdir", work.path, "--recording", "cam/m1"}, {}, 60s);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->status, 0) << rec->err;
  const json sent = json::parse(rec->out.substr(rec->out.rfind('[', rec->out.size() - 1)));
  // moto's HTTP server drops every request header whose name holds "_", so it refuses the
  // signature of the attributes object, whose metadata names are "<track>_<name>"; an S3 server
  // keeps them. That one object is lost, the chunks and the index land.
  int uploaded = 0, lost = 0;
  // Each object ends in the log as uploaded or as lost, and both count towards the total: the
  // chunks, one attributes object and the index twice, 11 lines for 8 chunks. The loop fails after
  // 30 s of silence.
  while (uploaded + lost < static_cast<int>(sent.size()) + 1 + 2) {
    auto l = daemon.readLine(30s);
    ASSERT_TRUE(l) << uploaded << " uploads, " << lost << " lost";
    if (l->find("Successfully uploaded ") != std::string::npos) ++uploaded;
    if (l->find(" - Lost ") != std::string::npos) {
      ++lost;
      EXPECT_NE(l->find("/attributes due to 'SignatureDoesNotMatch"), std::string::npos) << *l;
    }
  }
  EXPECT_EQ(lost, 1);
  auto objects = ListObjects(*admin, "kv-minio");
  // The chunks and the one index; its second upload replaced the first.
  EXPECT_EQ(objects.size(), sent.size() + 1);
  std::size_t matched = 0;
  for (const auto& c : sent) {
    for (const auto& [k, info] : objects) {
      // The path leaves out the index, whose name continues "cam/m1" with "_" instead of "/".
      // Comparing sizes first saves fetching objects that cannot match.
      if (k.find("/cam/m1/") == std::string::npos || info.Size != c["size"].get<std::int64_t>())
        continue;
      auto body = admin->Get(kc::Context(), "kv-minio", k);
      ASSERT_TRUE(body);
      if (*kc::ReadAll(**body) == std::string(c["body"])) ++matched;
      (void)(*body)->Close();
    }
  }
  // Counts pairs of chunk and object with equal bodies, so the test needs chunks that differ from
  // one another; two equal ones would match twice each.
  EXPECT_EQ(matched, sent.size());
  auto st = client({"GetStatistics"});
  EXPECT_NE(st.out.find("\"M.dispatcher.To be implemented yet.S3.ApiRequests\":\""),
            std::string::npos)
      << st.out;
  EXPECT_EQ(daemon.stop(), 0);
}

// A daemon without its bus can no longer serve: it ends with 1, so that systemd starts it again.
TEST_F(Daemon, LosingTheBusEndsTheDaemonWithOne) {
  start({});
  // Stopping the private bus triggers the daemon's onLost handler, which logs the error before it
  // calls Exit(1), so the line can be awaited first and the exit code after it.
  bus->stop();
  readUntil("<3>lost the connection");
  EXPECT_NE(log.find("<3>lost the connection to Dbus, terminating: dbus: the connection to the "
                     "bus is lost: "),
            std::string::npos)
      << log;
  EXPECT_EQ(daemon.finish(), 1);  // it ends by itself; a SIGTERM now would race its exit
}

}  // namespace
}  // namespace kelv::ingest::cmd
