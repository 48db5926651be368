/*
 * Exercises the file-system client's whole interface against a real temporary directory and an
 * in-memory tree, comparing results, exact error texts and what is left on disk. Most tests go
 * through Store, whose client calls pass through a fault-injecting layer while its raw helpers
 * reach the file system beneath it, so a scripted failure hits the client but not the checks. The
 * parameterised suite runs each of its tests once per kind of file system; separate tests cover
 * root handling, limits, an independent reader of the object format and a disk that is really
 * full. The store is also plugged into the shared client contract suite at the end. A recurring
 * check is that the work directory is empty after an operation, which shows that no temporary file
 * was left behind.
 */
#include "libs/kelv/client/fs/fs_client.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/kelv/client/contract_testing.hpp"
#include "libs/kelv/client/fs/fault_fs_testing.hpp"
#include "libs/kelv/client/fs/object_file.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::fs {
namespace {

using Keys = std::vector<std::string>;

// One store over the OS file system in a temporary directory, or over a fresh in-memory tree at
// "/", seen through the fault-injecting layer so every test can also make calls fail.
class Store {
 public:
  // The initialisers depend on member order: base_ is declared before faults, so the layer wraps a
  // file system that already exists. Bucket "b" is made here because the helpers below use it by
  // default.
  explicit Store(bool inMemory)
      : base_(inMemory ? NewMemFileSystem() : OsFileSystem()),
        faults(std::make_shared<FaultFs>(base_)) {
    if (!inMemory) tmp_.emplace("kv-fsclient");
    // The in-memory root has to be "/": a fresh tree holds nothing else, and the client does not
    // make a missing root, so any other root would leave it without its directories.
    root = inMemory ? "/" : tmp_->path;
    client = NewFsClientOn(faults, root, false).value();
    EXPECT_TRUE(client->CreateBucket(ctx, "b"));
  }

  // The size passed on is the length of the data, so this helper can't express a size that
  // disagrees with the body; tests that need one call the client directly.
  base::Result<void> put(const std::string& key, std::string_view data,
                         const PutObjectOptions* opts = nullptr, const std::string& bucket = "b") {
    StringReader r(data);
    return client->Put(ctx, bucket, key, static_cast<std::int64_t>(data.size()), &r, opts);
  }
  // Failures from opening and from reading both come back as text starting with "error: ", so a
  // test can compare content and failures with one string comparison. The reader is closed even
  // when reading failed.
  std::string get(const std::string& key) {
    auto g = client->Get(ctx, "b", key);
    if (!g) return "error: " + g.error().text();
    auto all = ReadAll(**g);
    EXPECT_TRUE((*g)->Close());
    return all ? *all : "error: " + all.error().text();
  }
  // Drains the listing until the channel ends. Errors are put in the same vector as the keys,
  // which lets a test check where in the order an error appeared and what still followed it.
  Keys list(const std::string& prefix, bool recursive, bool withMetadata = false,
            const std::string& bucket = "b") {
    auto q = client->List(ctx, bucket, prefix, recursive, withMetadata);
    Keys out;
    while (auto r = q->recv()) out.push_back(r->Err ? "error: " + r->Err->text() : r->Info.Key);
    return out;
  }
  Keys remove(const Keys& keys, const std::string& bucket = "b") {
    // The channel has room for every key because all of them are sent before Remove is called,
    // when nobody is receiving yet. Closing it tells Remove that no more keys follow.
    auto q = MakeChannel<std::string>(keys.size());
    for (const auto& k : keys) EXPECT_TRUE(q->send(k));
    q->close();
    auto errs = client->Remove(ctx, bucket, q);
    Keys out;
    while (auto e = errs->recv()) out.push_back(e->text());
    return out;
  }
  // Raw access below the client, for damaged files and for looking at what is on disk.
  // As the client spells it (in memory "//buckets/..." is "/buckets/...").
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Writes through base_, so scripted faults don't apply and the call counts in faults stay
  // untouched. The parent directory must already exist, as only the file itself is created.
  void writeRaw(const std::string& rel, const std::string& bytes) {
    auto f = base_->OpenFile(path(rel), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE((*f)->Write(bytes));
    ASSERT_TRUE((*f)->Close());
  }
  std::string readRaw(const std::string& rel) {
    auto f = base_->Open(path(rel));
    if (!f) return "error: " + f.error().text();
    return ReadAll(**f).value();
  }
  // Any failure of Stat counts as absent, not just a missing file.
  bool exists(const std::string& rel) { return base_->Stat(path(rel)).has_value(); }
  // Counts the entries of the work directory, where bodies are written before the rename. The
  // directory must exist, or value() throws.
  std::size_t workFiles() { return base_->ReadDir(path("work")).value().size(); }

 private:
  // Empty for the in-memory store. It is declared first so that it is destroyed last, and the
  // directory outlives the client and the file-system layers that use it.
  std::optional<kvtest::TempDir> tmp_;
  std::shared_ptr<FileSystem> base_;

 public:
  std::shared_ptr<FaultFs> faults;
  std::string root;
  std::shared_ptr<FsClient> client;
  Context ctx;
};

// The parameter is true for the in-memory tree. GoogleTest builds a new fixture for each test, so
// each starts with its own store, an empty bucket "b" and no scripted faults.
class FsClientTest : public ::testing::TestWithParam<bool> {
 protected:
  Store s{GetParam()};
};

// Returns a copy of the header bytes, so tests can damage single bytes without touching the shared
// constant.
std::string header() { return std::string(objectHeader.data(), objectHeader.size()); }

TEST(NewFsClient, RootHandling) {
  EXPECT_EQ(NewFsClient("", false, false).error().text(), "empty root");
  EXPECT_EQ(NewFsClient("", false, true).error().text(), "empty root");
  // A missing root is not made: the client works, every bucket is missing.
  const kvtest::TempDir tmpDir("kv-fsclient");
  const std::string& tmp = tmpDir.path;
  const std::string missing = tmp + "/not/there";
  for (bool inMemory : {false, true}) {
    auto c = NewFsClient(inMemory ? "/not/there" : missing, false, inMemory);
    ASSERT_TRUE(c);
    Context ctx;
    EXPECT_EQ((*c)->BucketExists(ctx, "b"), false);
    StringReader r("x");
    EXPECT_EQ((*c)->Put(ctx, "b", "k", 1, &r, nullptr).error().text(),
              "bucket 'b' does not exists");
  }
  // Looks at "/not" and not only at "/not/there": making any part of the missing path would be as
  // wrong as making all of it.
  EXPECT_FALSE(std::filesystem::exists(tmp + "/not"));
  // An existing root gets its two directories, mode 0750.
  ASSERT_TRUE(NewFsClient(tmp, true, false));
  for (const char* d : {"/buckets", "/work"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  // In memory, the empty tree holds only "/", and "//buckets" is "/buckets".
  auto mem = NewMemFileSystem();
  // The root "/" gives the client paths such as "//buckets", while the checks below ask the tree
  // for "/buckets"; both spellings have to reach the same entry.
  auto c = NewFsClientOn(mem, "/", false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(mem->Stat("/buckets").value().isDir);
  EXPECT_TRUE(mem->Stat("/work").value().isDir);
}

TEST_P(FsClientTest, BucketOperations) {
  Context ctx;
  auto& c = *s.client;
  EXPECT_EQ(c.BucketExists(ctx, "").error().text(), "empty bucket name");
  EXPECT_EQ(c.CreateBucket(ctx, "").error().text(), "empty bucket name");
  // The fixture has already made "b", so creating it again must report the existing directory
  // instead of succeeding quietly.
  EXPECT_TRUE(c.CreateBucket(ctx, "b").error().is(EEXIST));
  EXPECT_EQ(c.BucketExists(ctx, "b"), true);
  EXPECT_EQ(c.BucketExists(ctx, "nope"), false);
  s.writeRaw("buckets/file-bucket", "x");  // a regular file of the bucket's name counts
  EXPECT_EQ(c.BucketExists(ctx, "file-bucket"), true);
  EXPECT_EQ(c.RemoveBucket(ctx, "nope").error().text(), "bucket 'nope' does not exists");
  ASSERT_TRUE(s.put("k", "v"));
  // The object "k" is still inside. Removing a bucket does not empty it first, so the directory's
  // own ENOTEMPTY comes through.
  EXPECT_TRUE(c.RemoveBucket(ctx, "b").error().is(ENOTEMPTY));
  ASSERT_TRUE(c.CreateBucket(ctx, "e"));
  EXPECT_TRUE(c.RemoveBucket(ctx, "e"));
  EXPECT_EQ(c.BucketExists(ctx, "e"), false);
  // Names that would leave the bucket directory.
  for (const std::string& bad : Keys{".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_EQ(c.BucketExists(ctx, bad).error().text(), "invalid bucket name");
    EXPECT_EQ(c.CreateBucket(ctx, bad).error().text(), "invalid bucket name");
    EXPECT_EQ(s.put("k", "v", nullptr, bad).error().text(), "invalid bucket name");
    EXPECT_EQ(s.list("", true, false, bad), Keys{"error: invalid bucket name"});
  }
  // The client adds no statistics of its own: the map must come back with just the entry it had,
  // and nothing under the prefix "p.".
  StringMap m{{"x", "y"}};
  c.Statistics(m, "p.");
  EXPECT_EQ(m, (StringMap{{"x", "y"}}));
}

TEST_P(FsClientTest, ChecksComeInOrder) {
  Context ctx;
  auto& c = *s.client;
  StringReader r("x");
  struct Case {
    const char* name;
    std::function<base::Result<void>()> call;
    std::string want;
  };
  // Drops the value of a result and keeps its error, so calls returning different types fit the
  // single signature in Case.
  auto v = [](auto res) -> base::Result<void> {
    if (res) return {};
    return std::unexpected(res.error());
  };
  // Many cases pass several bad arguments at once, so the text tells which check ran first. Put
  // with an empty bucket, an empty key and no reader must name the bucket; with the bucket right
  // it must name the key, and only with both right the reader. An empty bucket name reads as a
  // missing bucket here, unlike in BucketExists, which answers "empty bucket name".
  const std::vector<Case> cases = {
      {"put: bucket before key and reader", [&] { return c.Put(ctx, "", "", 0, nullptr, nullptr); },
       "bucket '' does not exists"},
      {"put: missing bucket, raw name",
       [&] { return c.Put(ctx, "No Such", "", 0, nullptr, nullptr); },
       "bucket 'No Such' does not exists"},
      {"put: key before reader", [&] { return c.Put(ctx, "b", "", 0, nullptr, nullptr); },
       "empty key"},
      {"put: invalid key before reader",
       [&] { return c.Put(ctx, "b", "../x", 0, nullptr, nullptr); }, "invalid key"},
      {"put: reader", [&] { return c.Put(ctx, "b", "k", 0, nullptr, nullptr); }, "invalid reader"},
      {"get: missing bucket", [&] { return v(c.Get(ctx, "x", "")); }, "bucket 'x' does not exists"},
      {"get: empty key", [&] { return v(c.Get(ctx, "b", "")); }, "empty key"},
      {"get: missing object", [&] { return v(c.Get(ctx, "b", "nope")); },
       "stat " + s.path("buckets/b/nope") + ": No such file or directory"},
      {"stat: missing bucket", [&] { return v(c.Stat(ctx, "x", "")); },
       "bucket 'x' does not exists"},
      {"stat: empty key", [&] { return v(c.Stat(ctx, "b", "")); }, "empty key"},
      {"copy: missing bucket", [&] { return c.Copy(ctx, "x", "", ""); },
       "bucket 'x' does not exists"},
      {"copy: empty source", [&] { return c.Copy(ctx, "b", "", "d"); }, "empty key"},
      {"copy: empty destination", [&] { return c.Copy(ctx, "b", "s", ""); }, "empty key"},
      {"copy: empty destination before invalid source",
       [&] { return c.Copy(ctx, "b", "../s", ""); }, "empty key"},
      {"copy: missing source", [&] { return c.Copy(ctx, "b", "s", "d"); },
       "open " + s.path("buckets/b/s") + ": No such file or directory"},
      {"sql: missing bucket", [&] { return v(c.SqlQuery(ctx, "x", "", {})); },
       "bucket 'x' does not exists"},
      {"sql: empty key", [&] { return v(c.SqlQuery(ctx, "b", "", {})); }, "empty key"},
      {"sql: invalid key", [&] { return v(c.SqlQuery(ctx, "b", "a//b", {})); }, "invalid key"},
      {"sql: missing object", [&] { return v(c.SqlQuery(ctx, "b", "k", {"_1 = 'a'"})); },
       "stat " + s.path("buckets/b/k") + ": No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = k.call();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), k.want);
  }
  // None of the refused calls may have created the object or left a temporary file, including
  // those that got as far as the reader check.
  EXPECT_FALSE(s.exists("buckets/b/k"));
  EXPECT_EQ(s.workFiles(), 0u);
}

TEST_P(FsClientTest, KeysThatLeaveTheirPlaceAreRefused) {
  Context ctx;
  auto& c = *s.client;
  ASSERT_TRUE(s.put("ok", "data"));
  // The key with a NUL needs its explicit length, since a plain literal would end at the NUL and
  // become the valid key "a". The last three hold a newline, DEL and the byte 1, covering both
  // ends of the control range.
  for (const std::string& bad : Keys{".", "..", "a/../b", "/a", "a//b", "a/", "./a",
                                     std::string("a\0b", 3), "a\nb", "a\x7f", "\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(s.put(bad, "x").error().text(), "invalid key");
    EXPECT_EQ(c.Get(ctx, "b", bad).error().text(), "invalid key");
    EXPECT_EQ(c.Stat(ctx, "b", bad).error().text(), "invalid key");
    EXPECT_EQ(c.Copy(ctx, "b", bad, "ok2").error().text(), "invalid key");
    EXPECT_EQ(c.Copy(ctx, "b", "ok", bad).error().text(), "invalid key");
    EXPECT_EQ(s.remove({bad}), Keys{"invalid key"});
  }
  // A prefix follows the key rules for its complete elements, so ".." and an empty element are
  // refused, while a trailing slash is fine in a prefix although not in a key.
  EXPECT_EQ(s.list("../", true), Keys{"error: invalid key"});
  EXPECT_EQ(s.list("a//x", true), Keys{"error: invalid key"});
  EXPECT_EQ(s.list("", true), Keys{"ok"});  // nothing was written anywhere
  EXPECT_FALSE(s.exists("buckets/b2"));
  // Dots are refused only when they make up the whole element, so "..a", "a.." and "a/.b" pass.
  // Spaces and the non-ASCII bytes of UTF-8 text are not control bytes and pass too.
  for (const std::string& good : Keys{"a.b", "..a", "a..", "a/.b", "x y", "ünï"}) {
    SCOPED_TRACE(good);
    ASSERT_TRUE(s.put(good, "v-" + good));
    EXPECT_EQ(s.get(good), "v-" + good);
  }
}

TEST_P(FsClientTest, PutMakesDirectoriesAndReplacesWhole) {
  ASSERT_TRUE(s.put("a/b/c", "first version"));
  EXPECT_TRUE(s.exists("buckets/b/a/b"));
  // Only the OS store has paths that ::stat can see, so the mode is not checked for the in-memory
  // tree.
  if (!GetParam()) {
    for (const char* d : {"buckets/b/a", "buckets/b/a/b"}) {
      struct stat st {};
      ASSERT_EQ(::stat(s.path(d).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
    }
  }
  // The new body is 3 bytes against the old 13. Were the file overwritten in place without
  // truncation, the tail of the first version would show up in the content or in the size from
  // Stat.
  ASSERT_TRUE(s.put("a/b/c", "2nd"));
  EXPECT_EQ(s.get("a/b/c"), "2nd");
  auto info = s.client->Stat(s.ctx, "b", "a/b/c");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ObjectInfo{"a/b/c", 3, "application/octet-stream", {}}));
  ASSERT_TRUE(s.put("empty", ""));
  EXPECT_EQ(s.get("empty"), "");
  // An object with no data still takes 2072 bytes: 24 bytes of header and the 2048-byte metadata
  // block. Listings without metadata subtract this same number from the file's size.
  EXPECT_EQ(s.readRaw("buckets/b/empty").size(), 2072u);
  EXPECT_EQ(s.workFiles(), 0u);
}

// A tree made after the client (the buckets only) gets its work directory at the first write,
// mode 0750; a missing root is still never made.
TEST(NewFsClient, WorkDirectoryMadeAtPutWhenMissing) {
  const kvtest::TempDir tmp("kv-fsclient");
  const std::string root = tmp.path + "/kelv";
  auto c = NewFsClient(root, false, false);
  ASSERT_TRUE(c);
  Context ctx;
  // The client was built while the root was missing, so it made nothing then. This creates the
  // root and the bucket but no work directory, which leaves that to the first Put.
  std::filesystem::create_directories(root + "/buckets/b");
  ASSERT_FALSE(std::filesystem::exists(root + "/work"));
  StringReader r("late body");
  ASSERT_TRUE((*c)->Put(ctx, "b", "k", 9, &r, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto got = (*c)->Get(ctx, "b", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(ReadAll(**got).value(), "late body");
  (void)(*got)->Close();
}

// Writes that all find the work directory missing at once: each is stored, whichever of them
// makes the directory.
TEST(NewFsClient, ParallelPutsAllMakeItThroughAMissingWorkDirectory) {
  const kvtest::TempDir tmp("kv-fsclient");
  const std::string root = tmp.path + "/kelv";
  auto c = NewFsClient(root, false, false);
  ASSERT_TRUE(c);
  std::filesystem::create_directories(root + "/buckets/b");
  constexpr int kRounds = 20, kWriters = 8;
  for (int round = 0; round < kRounds; ++round) {
    // The work directory is removed before each round, with no writer running, so every round
    // starts the race over instead of only the first.
    std::filesystem::remove_all(root + "/work");
    // A starting gate: each thread counts itself in and spins until all eight have arrived, so the
    // Puts begin as close together as possible and several of them find the directory missing.
    std::atomic<int> waiting{kWriters};
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        StringReader r("body");
        // Each writer has its own key and its own slot in errors. The threads therefore compete
        // for the work directory and not for an object, and the slots need no lock.
        auto put = (*c)->Put(Context(), "b", "k" + std::to_string(w), 4, &r, nullptr);
        if (!put) errors[w] = put.error().text();
      });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(errors[w], "") << "round " << round;
  }
}

// What no object could be: a key element longer than a file name, a path longer than the
// system's, metadata over its block.
TEST(FsClientLimits, CheckObject) {
  auto c = *NewFsClientOn(NewMemFileSystem(), "/r", false);
  // 255 bytes is the longest file name and 256 the first one too long, so the pair tests both
  // sides of the limit.
  const std::string level255(255, 'k'), level256(256, 'k');
  std::string deep;
  while (deep.size() < 4100) deep += level255 + "/";
  // Each round of the loop adds 256 bytes, so it stops at 17 * 256 = 4352, and this makes 4353.
  // With the 13 bytes of "/r/buckets/b/" the path is 4366 bytes, over the limit of 4095, while no
  // single element is too long. That way only the path check can refuse it.
  deep += "x";
  struct Row {
    std::string key;
    StringMap metadata;
    std::string error;
  };
  // The metadata rows must leave room for the text stored besides the value. With key "v" that is
  // 50 bytes, as a content-type row is written as well: 1990 + 50 = 2040 fits in 2048, while 2040
  // + 50 = 2090 does not, although the value alone would.
  const Row rows[] = {
      {"a/" + level255, {}, ""},
      {"a/" + level256 + "/b",
       {},
       "key element of 256 bytes is longer than a file name (255 bytes)"},
      {deep,
       {},
       fmt::format("object path of {} bytes is longer than a path (4095 bytes)",
                   std::string("/r/buckets/b/").size() + deep.size())},
      {"a/../b", {}, "invalid key"},
      {"k", {{"v", std::string(1990, 'v')}}, ""},
      {"k", {{"v", std::string(2040, 'v')}}, "meta data exeeds maximum (2048) size"},
      {"k", {{"", "x"}}, "invalid metadata key"},
  };
  for (const Row& r : rows) {
    auto ok = c->CheckObject("b", r.key, r.metadata);
    if (r.error.empty()) {
      EXPECT_TRUE(ok) << r.key.substr(0, 40) << ": " << ok.error().text();
    } else {
      ASSERT_FALSE(ok) << r.key.substr(0, 40);
      EXPECT_EQ(ok.error().text(), r.error);
    }
  }
}

TEST_P(FsClientTest, PutRefusalsLeaveNothingHalfWritten) {
  // Metadata keys that cannot be read back are refused before any directory is made.
  for (const char* key : {"", "#x"}) {
    // The key lies in a directory that doesn't exist yet, so the missing "m" afterwards shows that
    // the metadata keys were checked before anything was created.
    PutObjectOptions o{"", {{key, "v"}}};
    EXPECT_EQ(s.put("m/k", "x", &o).error().text(), "invalid metadata key");
    EXPECT_FALSE(s.exists("buckets/b/m"));
  }
  PutObjectOptions quoted{"", {{" #x", "v"}}};  // quoted on write, so it reads back
  ASSERT_TRUE(s.put("q", "x", &quoted));
  EXPECT_EQ(s.client->Stat(s.ctx, "b", "q")->Metadata, (StringMap{{" #x", "v"}}));
  // Metadata text of exactly 2048 bytes is stored; one byte more is refused with no target and no
  // temporary file, while the directories already made stay.
  const std::size_t fixed =
      std::string("k,\n@fs-sys-content-type,application/octet-stream\n#").size();
  // The fixed text is 50 bytes: 3 for "k,\n", 46 for the content-type row with its newline and 1
  // for the closing "#". A value of 1998 bytes thus fills the block to exactly 2048, and the 1999
  // bytes of the next object are one too many.
  PutObjectOptions full{"", {{"k", std::string(2048 - fixed, 'v')}}};
  ASSERT_TRUE(s.put("full", "x", &full));
  EXPECT_EQ(s.client->Stat(s.ctx, "b", "full")->Metadata, full.Metadata);
  PutObjectOptions big{"", {{"k", std::string(2049 - fixed, 'v')}}};
  EXPECT_EQ(s.put("big/k", "x", &big).error().text(), "meta data exeeds maximum (2048) size");
  EXPECT_FALSE(s.exists("buckets/b/big/k"));
  // The size is only checked later than the key names, once the directory is there. A refused Put
  // can therefore leave an empty directory, but no object.
  EXPECT_TRUE(s.exists("buckets/b/big"));
  // A path element that is a file: the rename fails and the temporary file goes.
  ASSERT_TRUE(s.put("f", "file"));
  // "f" is a stored object, so it can't also be a directory. Making the path can't cure that, and
  // the error has to reach the caller with "f" unchanged.
  auto r = s.put("f/x", "below a file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOTDIR)) << r.error().text();
  EXPECT_EQ(s.get("f"), "file");
  EXPECT_EQ(s.workFiles(), 0u);
}

TEST_P(FsClientTest, DamagedFilesGetTheirTexts) {
  std::string badMagic = header();
  badMagic[1] = 0;
  std::string badVersion = header();
  badVersion[5] = 1;
  const std::string block = composeMetadataBlock({}, "").value();
  struct Case {
    const char* name;
    std::string bytes, want;
  };
  // The rows follow the order of the checks. The truncated file has a good header but fewer than
  // 2072 bytes, so its size is refused first. The foreign file is long enough and falls at the
  // magic number. The last one passes size, magic and version, and fails only when its metadata is
  // parsed.
  for (const Case& c :
       {Case{"truncated", header() + block.substr(0, 100), "invalid object size"},
        Case{"foreign", std::string(4000, 'z'), "invalid magic number"},
        Case{"other version", badVersion + block, "invalid object version"},
        Case{"bad magic", badMagic + block + "data", "invalid magic number"},
        Case{"garbage block", header() + std::string(2048, 'q'), "invalid metadata"}}) {
    SCOPED_TRACE(c.name);
    s.writeRaw("buckets/b/d", c.bytes);
    auto st = s.client->Stat(s.ctx, "b", "d");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // For the garbage block only the answer of Stat is pinned down; what Get does with it is not
    // checked here.
    if (std::string_view(c.name) != "garbage block") {
      EXPECT_EQ(s.get("d"), "error: " + c.want);
    }
  }
}

TEST_P(FsClientTest, ListOrdersAndPrefixes) {
  for (const char* k : {"a/x", "a/y/z", "a/b", "a/bc/d", "a.txt", "b", "c/d/e"})
    ASSERT_TRUE(s.put(k, "1"));
  struct Case {
    std::string prefix;
    bool recursive;
    Keys want;
  };
  // Recursive order is by name within each directory, not by whole key. The directory "a" sorts
  // before the file "a.txt", so "a/b" precedes "a.txt", although comparing the full keys would
  // reverse them, '.' being smaller than '/'. Without recursion a directory appears as one element
  // ending in "/", after the files beside it, so "a/" follows "b".
  for (const Case& c : {
           Case{
               "a/",
               false,
               {"a/b", "a/x", "a/bc/", "a/y/"}},  // files of a directory before its sub-directories
           Case{"a/b", false, {"a/b", "a/bc/"}},  // only the key's beginning is compared
           Case{"a/", true, {"a/b", "a/bc/d", "a/x", "a/y/z"}},
           Case{"",
                true,
                {"a/b", "a/bc/d", "a/x", "a/y/z", "a.txt", "b",
                 "c/d/e"}},  // names in byte order, depth first
           Case{"", false, {"a.txt", "b", "a/", "c/"}}, Case{"c/d/", false, {"c/d/e"}},
           Case{"a/y/z", true, {"a/y/z"}}, Case{"zz/", true, {}},
           Case{"a/x/", true, {}},  // the start is a file: an empty listing
       }) {
    SCOPED_TRACE(c.prefix + (c.recursive ? " recursive" : ""));
    EXPECT_EQ(s.list(c.prefix, c.recursive), c.want);
  }
  EXPECT_EQ(s.list("", true, false, "nope"), Keys{"error: bucket 'nope' does not exists"});
  ASSERT_TRUE(s.client->CreateBucket(s.ctx, "empty"));
  EXPECT_EQ(s.list("", true, false, "empty"), Keys{});
}

TEST_P(FsClientTest, ListWithMetadataAndDamage) {
  PutObjectOptions o{"text/csv", {{"Key", "v"}}};
  for (const char* k : {"a1", "n/m/bad", "n/m/z", "n/o", "z"}) ASSERT_TRUE(s.put(k, "data", &o));
  // In byte order "bad" comes before "z", so the error is met first and "n/m/z" is never reported,
  // while "n/o" and the top-level "z" still are.
  s.writeRaw("buckets/b/n/m/bad", "short");
  // Nested damage ends that directory's listing only.
  EXPECT_EQ(s.list("", true, true), (Keys{"a1", "error: invalid object size", "n/o", "z"}));
  // At the top it ends the listing, dropping pending directory elements.
  s.writeRaw("buckets/b/m-bad", header() + std::string(2048, 'q'));
  // "m-bad" sorts after "a1" and before "z", so "a1" is already out when the error comes. Neither
  // "z" nor the element "n/" follows it.
  EXPECT_EQ(s.list("", false, true), (Keys{"a1", "error: invalid metadata"}));
  // Without metadata nothing is read: the size is the file's less 2072.
  auto q = s.client->List(s.ctx, "b", "n/m/", true, false);
  std::vector<ListResult> got;
  while (auto r = q->recv()) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 2u);
  // The damaged file holds 5 bytes, so its size comes out as 5 - 2072 = -2067. A negative size in
  // such a listing marks a file too short to be an object.
  EXPECT_EQ(got[0].Info, (ObjectInfo{"n/m/bad", 5 - 2072, "", {}}));
  EXPECT_EQ(got[1].Info, (ObjectInfo{"n/m/z", 4, "", {}}));
  auto m = s.client->List(s.ctx, "b", "z", true, true)->recv();
  ASSERT_TRUE(m && !m->Err);
  // The metadata key was given as "Key" and comes back in lower case.
  EXPECT_EQ(m->Info, (ObjectInfo{"z", 4, "text/csv", {{"key", "v"}}}));
}

TEST_P(FsClientTest, ListOfAnUnreadableStartDirectoryIsAnError) {
  ASSERT_TRUE(s.put("d/x", "1"));
  ASSERT_TRUE(s.put("e/f/x", "1"));
  // A start directory that is missing or is a file gives an empty listing, but these two errors
  // must not look like that, or a caller would take unreadable data for no data.
  for (int err : {EACCES, EIO}) {
    s.faults->clear();
    // Faults from the round before are cleared first, so just one error is scripted at a time.
    s.faults->fail(FaultFs::Op::ReadDir, "buckets/b/d", err);
    const Keys got = s.list("d/", true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("error: open ")) << got[0];
  }
  // A nested directory that cannot be listed is passed over.
  s.faults->clear();
  s.faults->fail(FaultFs::Op::ReadDir, "buckets/b/e/f", EIO);
  EXPECT_EQ(s.list("", true), (Keys{"d/x"}));
}

TEST_P(FsClientTest, RemoveDeletesPrunesAndReports) {
  for (const char* k : {"a/b/c", "keep/x", "keep/y", "top"}) ASSERT_TRUE(s.put(k, "1"));
  // "keep/x" goes but "keep/y" stays, so "keep" is not empty and must survive, while "a/b/c" was
  // the only object below "a".
  EXPECT_EQ(s.remove({"a/b/c", "keep/x", "top"}), Keys{});
  EXPECT_FALSE(s.exists("buckets/b/a"));  // a/b, then a
  EXPECT_TRUE(s.exists("buckets/b/keep"));
  EXPECT_TRUE(s.exists("buckets/b"));
  EXPECT_EQ(s.remove({"keep/y"}), Keys{});
  EXPECT_TRUE(s.exists("buckets/b"));  // the bucket directory stays when empty
  // Deletion errors in key order, then the prune errors.
  ASSERT_TRUE(s.put("p/q", "1"));
  // The pattern matches the path of "p/q" as well as that of "p". The last argument lets the first
  // matching removal through, so the object is deleted and the failure falls on the removal of its
  // directory.
  s.faults->fail(FaultFs::Op::Remove, "buckets/b/p", EIO,
                 1);  // the file goes, its directory does not
  const Keys got = s.remove({"", "x", "p/q"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "empty key");
  EXPECT_EQ(got[1], "remove " + s.path("buckets/b/x") + ": No such file or directory");
  EXPECT_EQ(got[2], "remove " + s.path("buckets/b/p") + ": Input/output error");
}

TEST_P(FsClientTest, RemoveOnAMissingBucketAnswersOnceTheKeysAreIn) {
  // With no buffer, each send waits until Remove takes the key. If Remove returned early for the
  // missing bucket, the feeder would stay blocked and the join would never end.
  auto keys = MakeChannel<std::string>(0);
  std::thread feeder([&] {
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(keys->send(k));
    keys->close();
  });
  auto errs = s.client->Remove(s.ctx, "nope", keys);  // returns only after the feeder closed
  EXPECT_TRUE(keys->closed());
  feeder.join();
  // Room for one error lets Remove store it and return before anyone is receiving.
  EXPECT_EQ(errs->capacity(), 1u);
  auto e = errs->recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "bucket 'nope' does not exists");
  EXPECT_EQ(errs->recv(), std::nullopt);
}

TEST_P(FsClientTest, CopyIsByteIdentical) {
  PutObjectOptions o{"video/mp4", {{"Starttime", "1"}}};
  ASSERT_TRUE(s.put("src", std::string("\0\x01payload", 9), &o));
  ASSERT_TRUE(s.client->Copy(s.ctx, "b", "src", "deep/dst"));
  // Compares the whole files, so header and metadata block have to match as well as the data.
  EXPECT_EQ(s.readRaw("buckets/b/deep/dst"), s.readRaw("buckets/b/src"));
  auto a = s.client->Stat(s.ctx, "b", "src").value();
  auto b = s.client->Stat(s.ctx, "b", "deep/dst").value();
  EXPECT_EQ(b.Key, "deep/dst");
  // The key reported by Stat is the one asked for and is not part of the copied file, so it is
  // made equal before the rest is compared.
  b.Key = a.Key;
  EXPECT_EQ(a, b);
  // Nothing in the source is examined.
  s.writeRaw("buckets/b/junk", "not an object");
  ASSERT_TRUE(s.client->Copy(s.ctx, "b", "junk", "junk2"));
  EXPECT_EQ(s.readRaw("buckets/b/junk2"), "not an object");
  EXPECT_EQ(s.workFiles(), 0u);
}

TEST_P(FsClientTest, WriteFaultsCleanUp) {
  struct Case {
    const char* name;
    FaultFs::Op op;
    int err;
  };
  ASSERT_TRUE(s.put("k", "old"));
  for (const Case& c :
       {Case{"disk full", FaultFs::Op::Write, ENOSPC}, Case{"rename", FaultFs::Op::Rename, EIO},
        Case{"temp file", FaultFs::Op::OpenFile, EACCES},
        Case{"mkdir", FaultFs::Op::MkdirAll, EACCES}}) {
    SCOPED_TRACE(c.name);
    s.faults->clear();
    s.faults->fail(c.op, "", c.err);
    // A Put makes directories only after a rename has missed one, so the mkdir fault needs a key
    // in a new directory; with "k" it would never be reached.
    auto r = s.put(c.op == FaultFs::Op::MkdirAll ? "new/k" : "k", "new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.err)) << r.error().text();
    s.faults->clear();
    EXPECT_EQ(s.get("k"), "old");
    EXPECT_EQ(s.workFiles(), 0u);
  }
  // The caller's reader failing half-way: its error comes back, nothing changes.
  struct Failing : Reader {
    int calls = 0;
    // Hands out one byte and then fails, so the error arrives with part of the body already
    // written. The declared size of 10 makes sure that a second read is needed.
    base::Result<std::size_t> Read(std::span<char> buf) override {
      if (calls++ > 0) return base::fail("source went away", EPIPE);
      buf[0] = 'x';
      return 1;
    }
  } failing;
  auto r = s.client->Put(s.ctx, "b", "k", 10, &failing, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source went away");
  EXPECT_EQ(s.get("k"), "old");
  EXPECT_EQ(s.workFiles(), 0u);
}

// Writers replace one key with versions of their own (version v: v+1000 bytes of one letter, and
// the metadata "v" naming it) while readers get it, stat it and list it with its metadata: each
// answer is one version whole, its size and its metadata from the same file.
TEST_P(FsClientTest, ConcurrentPutsOfOneKeyAreSeenWhole) {
  constexpr int kWriters = 4, kRounds = 60;
  const PutObjectOptions first{"", {{"v", "A"}}};
  ASSERT_TRUE(s.put("hot", std::string(1000, 'A'), &first));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, stats{0}, listings{0};
  // The size a version's metadata names.
  const auto sizeOf = [](const StringMap& md) -> std::int64_t {
    // Metadata without a usable "v" gives -1, which matches no real size, so it counts as a mixed
    // answer.
    auto v = md.find("v");
    return v == md.end() || v->second.size() != 1 ? -1 : 1000 + (v->second[0] - 'A');
  };
  std::thread reader([&] {
    while (!stop) {
      const std::string got = s.get("hot");
      ASSERT_FALSE(got.starts_with("error")) << got;
      ASSERT_FALSE(got.empty());
      // The first letter tells which version was read and so how long it must be: 'C' means 1002
      // bytes. A torn read fails here or in the next check, which wants every byte to be that same
      // letter.
      ASSERT_EQ(got.size(), 1000u + static_cast<std::size_t>(got[0] - 'A'));
      ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
      reads++;
    }
  });
  // Answers whose size and metadata come from two versions, or that failed.
  std::atomic<int> mixed{0}, failed{0};
  std::thread statter([&] {
    while (!stop) {
      stats++;
      auto info = s.client->Stat(s.ctx, "b", "hot");
      if (!info) {
        failed++;
      } else if (info->Size != sizeOf(info->Metadata)) {
        mixed++;
      }
    }
  });
  std::thread lister([&] {
    while (!stop) {
      listings++;
      auto q = s.client->List(s.ctx, "b", "hot", true, true);
      while (auto item = q->recv()) {
        if (item->Err) {
          failed++;
        } else if (item->Info.Size != sizeOf(item->Info.Metadata)) {
          mixed++;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The offset keeps the writers on different versions. Writer 1 starts at 60 % 26 = 8, the
        // letter 'I' with 1008 bytes, while writer 0 starts at 'A' with 1000. Without it,
        // neighbouring writes would often be identical and a mixture could go unnoticed.
        const int v = (w * kRounds + i) % 26;
        const PutObjectOptions opts{"", {{"v", std::string(1, static_cast<char>('A' + v))}}};
        ASSERT_TRUE(s.put(
            "hot", std::string(1000 + static_cast<std::size_t>(v), static_cast<char>('A' + v)),
            &opts));
      }
    });
  }
  for (auto& t : writers) t.join();
  while (reads.load() == 0 || stats.load() == 0 || listings.load() == 0) std::this_thread::yield();
  // Set only once each of the three looking threads has counted at least one round, so a fast set
  // of writers can't end the test before anything was observed.
  stop = true;
  for (auto* t : {&reader, &statter, &lister}) t->join();
  EXPECT_EQ(mixed.load(), 0) << "of " << stats.load() << " stats and " << listings.load()
                             << " listings";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(s.workFiles(), 0u);
}

TEST_P(FsClientTest, PutMakesTheDirectoriesOnlyWhenTheRenameMissesOne) {
  ASSERT_TRUE(s.put("a/b/c", "1"));
  // Into directories that are there: the bucket check is the only look at the path.
  const int stats = s.faults->calls(FaultFs::Op::Stat);
  const int renames = s.faults->calls(FaultFs::Op::Rename);
  ASSERT_TRUE(s.put("a/b/d", "2"));
  // The one Stat is for the bucket. A count above 1 would mean that Put had begun to probe the
  // object's directories on every write.
  EXPECT_EQ(s.faults->calls(FaultFs::Op::Stat) - stats, 1);
  EXPECT_EQ(s.faults->calls(FaultFs::Op::Rename) - renames, 1);
  // A directory gone by the time of the rename is made again and the rename repeated.
  s.faults->fail(FaultFs::Op::Rename, "", ENOENT, 0, 2);
  ASSERT_TRUE(s.put("a/b/e", "3"));
  EXPECT_EQ(s.get("a/b/e"), "3");
  // A rename that keeps failing so ends after a few attempts, with its error and no leftovers.
  s.faults->fail(FaultFs::Op::Rename, "", ENOENT);
  const int before = s.faults->calls(FaultFs::Op::Rename);
  auto r = s.put("a/b/f", "4");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ENOENT)) << r.error().text();
  // Put gives up after 8 renames in all. The bound matters because ENOENT normally means "make the
  // directory and try again", which would otherwise never end here.
  EXPECT_EQ(s.faults->calls(FaultFs::Op::Rename) - before, 8);
  s.faults->clear();
  EXPECT_FALSE(s.exists("buckets/b/a/b/f"));
  EXPECT_EQ(s.workFiles(), 0u);
}

TEST_P(FsClientTest, PutsMeetTheRemovalOfEmptyDirectories) {
  // Each writer puts, reads back and removes objects in d/e, and so does the pruner with its own
  // key: every removal that leaves d/e empty takes d/e and d away, often between a writer's
  // temporary file and its rename. Every Put must still succeed and read back whole.
  constexpr int kWriters = 2, kRounds = 100;
  // Tells the pruner when to stop: it keeps going while a writer is still at work, so the removals
  // overlap the whole run.
  std::atomic<int> writing{kWriters};
  std::thread pruner([&] {
    while (writing.load() > 0) {
      auto r = s.put("d/e/p", "p");
      ASSERT_TRUE(r) << r.error().text();
      (void)s.remove({"d/e/p"});  // a prune that meets a writer fails: Remove reports it
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "d/e/w" + std::to_string(w);
        const std::string data = std::to_string(i);
        auto r = s.put(key, data);
        // These checks must not end the thread. A fatal one would return before the count below is
        // lowered, and the pruner would wait for this writer forever.
        EXPECT_TRUE(r) << r.error().text();
        // Each writer uses a key that no other thread writes or removes, so it must read back
        // exactly what it has just stored, whatever happens to the directories around it.
        EXPECT_EQ(s.get(key), data);
        (void)s.remove({key});
      }
      writing--;
    });
  }
  for (auto& t : writers) t.join();
  pruner.join();
  EXPECT_EQ(s.workFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fs, FsClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Os"; });

// The object files FsClient writes, read by a reader that did not write them.
TEST(FsObjectFile, PythonStructReaderAgrees) {
  // The OS file system is needed here, since another process has to open the files.
  Store s(false);
  struct Obj {
    std::string key, data;
    PutObjectOptions opts;
  };
  const std::vector<Obj> objs = {
      {"plain", "hello", {}},
      {"dir/meta",
       std::string("\x00\xff,\n", 4),
       {"text/csv",
        {{"StartTime", "20240101T000000.000Z"}, {"note", "a,b \"q\"\nline"}, {"sp", " lead"}}}},
      {"empty", "", {"application/json", {}}},
  };
  // One run reads all the files. Its answers are matched to the objects by position, so the paths
  // have to be added in the order of objs.
  std::vector<std::string> cmd = {
      kvtest::kPython, std::string(KV_SOURCE_DIR) + "/libs/kelv/client/fs/object_file_reader.py"};
  for (const auto& o : objs) {
    ASSERT_TRUE(s.put(o.key, o.data, &o.opts));
    cmd.push_back(s.path("buckets/b/" + o.key));
  }
  const auto py = kvtest::run(cmd);
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_EQ(py->status, 0) << py->err;
  const auto j = nlohmann::json::parse(py->out);
  ASSERT_EQ(j.size(), objs.size());
  for (std::size_t i = 0; i < objs.size(); ++i) {
    SCOPED_TRACE(objs[i].key);
    const auto& r = j[i];
    EXPECT_EQ(r["magic"], "e92ac06f");
    EXPECT_EQ(r["version"], "010000");
    EXPECT_TRUE(r["reserved_zero"].get<bool>());
    EXPECT_TRUE(r["padding_zero"].get<bool>());
    // The expected rows follow the map's own order with the keys put in lower case, and the
    // content type comes last. An object stored without a content type must carry the default one
    // in its file.
    std::vector<std::vector<std::string>> want;
    for (const auto& [k, v] : objs[i].opts.Metadata) want.push_back({LowerCase(k), v});
    want.push_back({"@fs-sys-content-type", objs[i].opts.ContentType.empty()
                                                ? "application/octet-stream"
                                                : objs[i].opts.ContentType});
    EXPECT_EQ(r["rows"].get<std::vector<std::vector<std::string>>>(), want);
    std::string hex;
    // Going through unsigned char keeps a byte such as 0xff as the two digits "ff"; a signed char
    // could turn it into a negative number.
    for (unsigned char ch : objs[i].data) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(r["data_hex"], hex);
  }
  // With no metadata the text is only the content-type row, 20 + 1 + 24 bytes and a newline,
  // followed by "#": 47 bytes in all.
  EXPECT_EQ(j[0]["text_length"], 47);
}

// A real full disk: a small tmpfs in a private mount namespace (needs root; skipped otherwise).
TEST(FsClientDiskFull, PutOnAFullTmpfsFailsCleanly) {
  const kvtest::TempDir tmpDir("kv-fsclient");
  const std::string& dir = tmpDir.path;
  // The mounting happens in a child process, so the test process keeps its own view of the file
  // system, and the small disk vanishes when the child ends.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 77 means that the environment doesn't allow the test, and the parent turns it into a
    // skip. The child leaves through _exit throughout, so it runs neither the destructor that
    // would delete the parent's temporary directory nor any GoogleTest teardown.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Marks all mounts private before mounting anything, as a shared mount could otherwise carry
    // the tmpfs out of this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("kvtest", dir.c_str(), "tmpfs", 0, "size=256k") != 0) ::_exit(77);
    auto c = NewFsClient(dir, true, false);
    if (!c) ::_exit(2);
    Context ctx;
    if (!(*c)->CreateBucket(ctx, "b")) ::_exit(3);
    // The body is 1 MiB, four times the 256 KiB of the disk, so the write must run out of space
    // whatever the tmpfs uses for itself.
    const std::string big(1 << 20, 'x');
    StringReader r(big);
    auto res = (*c)->Put(ctx, "b", "k", static_cast<std::int64_t>(big.size()), &r, nullptr);
    if (res || !res.error().is(ENOSPC)) ::_exit(4);
    if (!std::filesystem::is_empty(dir + "/work") || std::filesystem::exists(dir + "/buckets/b/k"))
      ::_exit(5);
    StringReader small("fits");
    if (!(*c)->Put(ctx, "b", "k", 4, &small, nullptr)) ::_exit(6);  // the space came back
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status and fails here. Otherwise a status from 2 to 6
  // in the last check tells which step went wrong.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

ContractBackend fsBackend(bool inMemory) {
  return ContractBackend{inMemory ? "FsMemory" : "FsOs",
                         [inMemory] {
                           // A new store for every call, so no contract test sees the objects of
                           // another.
                           auto s = std::make_shared<Store>(inMemory);
                           // The client keeps the store (and its temporary directory) alive while
                           // the test runs.
                           std::shared_ptr<Client> c(s->client.get(), [s](Client*) {});
                           return std::make_pair(c, std::string("b"));
                         },
                         {}};
}

// Runs the shared contract tests on both kinds of file system, so a change to what every client
// must do is checked here too.
INSTANTIATE_TEST_SUITE_P(Fs, ClientContract, ::testing::Values(fsBackend(false), fsBackend(true)),
                         ContractBackendName);

}  // namespace
}  // namespace kelv::client::fs
