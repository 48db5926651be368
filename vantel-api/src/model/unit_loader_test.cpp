/*
 * Runs the loader on real temporary directories and checks both what lands in the unit map and
 * what is logged. The fixture gives each test two empty directories and an empty `ModelState`,
 * which gathers the units of every load made in that test. Several tests compare the log records
 * in full, so a new or reworded message in the loader shows up here. Failures that a file system
 * does not produce on demand are brought in through a replaced `DirectoryIo`.
 */
#include "vantel-api/src/model/unit_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "libs/base/log_text.hpp"
#include "testing/temp_dir.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

namespace fs = std::filesystem;
using util::LogLevel;
using util::LogRecord;

// A short unit text with id, version and name filled in. Doubled braces are how a format string
// writes a single one. The model's major version comes from `version`, so "2.1" gives 2.
std::string unit_text(const std::string& id, const std::string& version,
                      const std::string& name = "Unit") {
  return fmt::format(
      "id: {}\nname: {}\nversion: \"{}\"\nstate: beta\nfunction_team: T\nshort_description: "
      "S\ndependencies: []\n"
      "backend: {{dbus: {{bus_name: com.x, object: /x}}}}\ndata_types: {{}}\n"
      "root_entity: {{short_description: r, operations: {{}}}}\n",
      id, name, version);
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path;
    dir1_ = base_ / "dir1";
    dir2_ = base_ / "dir2";
    fs::create_directory(dir1_);
    fs::create_directory(dir2_);
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Returns only the records of the loader's target, so those the parser logs under its own do not
  // count. The capture must exist before the call, and a load that fails as a whole fails the
  // test.
  std::vector<LogRecord> load(const fs::path& dir, const DirectoryIo& io = system_directory_io()) {
    util::LogCapture cap;
    auto r = load_unit_directory(state_, dir.string(), io);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return cap.records("vantel_api::model");
  }

  const kvtest::TempDir tmp_{"vantel-units"};
  fs::path base_, dir1_, dir2_;
  ModelState state_;
};

TEST_F(LoaderTest, FileNamesGiveTheKeys) {
  write(dir1_ / "cu-net-v1-model.yaml", unit_text("net", "1.0"));
  write(dir1_ / "cu-net-v2-model.yaml", unit_text("net", "2.1"));
  write(dir1_ / "cu-net_if-v0-modelXyaml",
        unit_text("net_if", "0.1"));  // the "." matches any character
  write(dir1_ / "cu-net-v3-model\xc3\xa9yaml",
        unit_text("net", "3.0"));  // ... also a non-ASCII one
  // The key comes from the name, the model from the content.
  write(dir1_ / "cu-a-v1-model.yaml", unit_text("b", "2.3"));
  EXPECT_EQ(load(dir1_), std::vector<LogRecord>{});
  EXPECT_EQ(state_.units.size(), 5u);
  for (const auto& key :
       {UnitKey{"net", 1}, UnitKey{"net", 2}, UnitKey{"net_if", 0}, UnitKey{"net", 3}}) {
    ASSERT_NE(state_.units.find(key), nullptr) << key.id << key.major;
    EXPECT_EQ(state_.units.find(key)->major, key.major);
  }
  // The file cu-a-v1 holds unit b at 2.3: it is stored under {a, 1}, while id, major and root name
  // say b, 2 and "b.v2". Nothing is stored under {b, 2}.
  const UnitModel* ab = state_.units.find({"a", 1});
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->id, "b");
  EXPECT_EQ(ab->major, 2u);
  EXPECT_EQ(ab->root.name, "b.v2");
  EXPECT_EQ(ab->source_dir, dir1_.string());
  EXPECT_EQ(state_.units.find({"b", 2}), nullptr);
}

TEST_F(LoaderTest, SecondDirectoryWins) {
  write(dir1_ / "cu-net-v1-model.yaml", unit_text("net", "1.0", "From one"));
  write(dir1_ / "cu-only-v1-model.yaml", unit_text("only", "1.0"));
  // The same file name gives the same key {net, 1} although the versions differ, so loading this
  // one replaces the model and its source directory.
  write(dir2_ / "cu-net-v1-model.yaml", unit_text("net", "1.5", "From two"));
  load(dir1_);
  load(dir2_);
  ASSERT_EQ(state_.units.size(), 2u);
  EXPECT_EQ(state_.units.find({"net", 1})->name, "From two");
  EXPECT_EQ(state_.units.find({"net", 1})->source_dir, dir2_.string());
  EXPECT_EQ(state_.units.find({"only", 1})->source_dir, dir1_.string());
}

TEST_F(LoaderTest, EveryRefusedEntryIsLoggedAndSkipped) {
  // The target is a valid unit text outside dir1, so being a link is the one thing that keeps it
  // from loading.
  write(base_ / "target.yaml", unit_text("lnk", "1.0"));
  fs::create_symlink(base_ / "target.yaml", dir1_ / "cu-lnk-v1-model.yaml");
  fs::create_directory(dir1_ / "cu-sub-v1-model.yaml");
  fs::create_directory(dir1_ / "README");  // not a file: no name check
  // Opening a FIFO for reading waits for a writer, so the test would hang if the loader opened
  // entries before checking their type.
  ASSERT_EQ(::mkfifo((dir1_ / "cu-fifo-v1-model.yaml").c_str(), 0600), 0);
  write(dir1_ / "cu-\xff-v1-model.yaml", unit_text("x", "1.0"));
  // This name and the next, with X in place of the dot, both match the documentation pattern and
  // add nothing to the expected log.
  write(dir1_ / "cu-net-v1-doc.md", "# Net\n");
  write(dir1_ / "cu-net-v1-docXmd", "# Net\n");
  // These break the pattern in different places. In "cu-my-net-v1-model.yaml" the id ends at "my"
  // and "-net" is not "-v"; in "cu-net-v10-model.yaml" a second digit stands where '-' is due.
  const std::vector<std::string> badNames = {
      "cu-net-v1-model.yml",
      "cu-net1-v1-model.yaml",
      "cu-my-net-v1-model.yaml",
      "cu-net-v10-model.yaml",
      "README.md",
      "cu--v1-model.yaml",
      "cu-net-v1-model.yaml.bak",
      "cu-net-v1-model\nyaml",
      "cu-net-v1-model.yaml\n",
      "cu-net-v-model.yaml",
      "xcu-net-v1-model.yaml",
      "cu-net-V1-model.yaml",
      "cu-net-v1-doc.mdx",
  };
  // The content is valid, so the name alone causes the refusal.
  for (const auto& n : badNames) write(dir1_ / n, unit_text("net", "1.0"));
  // Byte 0xE9 followed by 't' is not valid UTF-8, so this file is refused before parsing.
  write(dir1_ / "cu-latin-v1-model.yaml", "id: net\nname: \xe9t\xe9\n");
  // A version without a minor part fails the validation.
  write(dir1_ / "cu-bad-v1-model.yaml", unit_text("bad", "1"));
  // 14 is the length of "data_types: {}". After the C++ and YAML escapes the pattern is a(" with
  // an unclosed group, which does not compile.
  write(dir1_ / "cu-pat-v1-model.yaml",
        unit_text("pat", "1.0")
            .replace(unit_text("pat", "1.0").find("data_types: {}"), 14,
                     "data_types: {S: {type: string, pattern: \"a(\\\"\"}}"));
  write(dir1_ / "cu-ok-v1-model.yaml", unit_text("ok", "1.0"));

  auto logged = load(dir1_);
  ASSERT_EQ(state_.units.size(), 1u);
  EXPECT_NE(state_.units.find({"ok", 1}), nullptr);

  std::vector<LogRecord> expected = {
      {LogLevel::Debug, "vantel_api::model", "Not a file, skipping: cu-lnk-v1-model.yaml"},
      {LogLevel::Debug, "vantel_api::model", "Not a file, skipping: cu-sub-v1-model.yaml"},
      {LogLevel::Debug, "vantel_api::model", "Not a file, skipping: README"},
      {LogLevel::Debug, "vantel_api::model", "Not a file, skipping: cu-fifo-v1-model.yaml"},
      {LogLevel::Debug, "vantel_api::model",
       "Failed to convert file name: cu-\xef\xbf\xbd-v1-model.yaml"},
      {LogLevel::Warn, "vantel_api::model",
       "Failed to open file: stream did not contain valid UTF-8"},
      {LogLevel::Warn, "vantel_api::model",
       "Failed to process CU file (cu-bad-v1-model.yaml): \"Failed to validate CU model\""},
  };
  // A name's line feed is written escaped: the name cannot start a log line of its own.
  for (const auto& n : badNames) {
    expected.push_back(
        {LogLevel::Warn, "vantel_api::model",
         "Skipping file, doesn't have a proper CU filename: " + base::escapeForLog(n)});
  }
  // The directory order is the system's; compare as sets, apart from the pattern refusal.
  auto pat = std::find_if(logged.begin(), logged.end(), [](const LogRecord& r) {
    return r.message.find("cu-pat") != std::string::npos;
  });
  ASSERT_NE(pat, logged.end());
  EXPECT_EQ(pat->level, LogLevel::Warn);
  // Only the start is compared, as the reason for the refusal follows it. The backslashes come
  // from quoting twice: the pattern within the message, then the whole message.
  EXPECT_TRUE(
      pat->message.starts_with("Failed to process CU file (cu-pat-v1-model.yaml): \"Invalid "
                               "pattern \\\"a(\\\\\\\"\\\" in the user-defined data type 'S': "))
      << pat->message;
  // Removed before sorting, which would leave `pat` pointing at some other record.
  logged.erase(pat);
  // The meta-schema's warnings go to the parser's target, not to this one.
  const auto byText = [](const LogRecord& a, const LogRecord& b) { return a.message < b.message; };
  std::sort(logged.begin(), logged.end(), byText);
  std::sort(expected.begin(), expected.end(), byText);
  EXPECT_EQ(logged, expected);
}

TEST_F(LoaderTest, DirectoryFailures) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(base_ / "missing").string(),
       "Failed to read conf unit directory: No such file or directory"},
      {(base_ / "file").string(), "Failed to read conf unit directory: Not a directory"},
      // Opened through c_str(), this path would name dir1.
      {dir1_.string() + std::string(1, '\0') + "x",
       "Failed to read conf unit directory: Invalid argument"},
  };
  write(base_ / "file", "x");
  // Gives the path with the NUL something to load: were it cut to dir1, the unit map would not
  // stay empty.
  write(dir1_ / "cu-net-v1-model.yaml", unit_text("net", "1.0"));
  for (const auto& c : cases) {
    auto r = load_unit_directory(state_, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(state_.units.empty());
  EXPECT_EQ(load(dir2_), std::vector<LogRecord>{});  // empty: success, nothing loaded
  EXPECT_TRUE(state_.units.empty());
}

TEST_F(LoaderTest, OpenAndReadFailuresSkipTheEntry) {
  write(dir1_ / "cu-net-v1-model.yaml", unit_text("net", "1.0"));
  DirectoryIo io = system_directory_io();
  io.open_at = [](int, const char*, int) {
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(load(dir1_, io), (std::vector<LogRecord>{{LogLevel::Warn, "vantel_api::model",
                                                      "Failed to open file: Permission denied"}}));
  EXPECT_TRUE(state_.units.empty());

  // One failed read of the directory is logged and the listing goes on.
  io = system_directory_io();
  int calls = 0;
  // The loader clears errno before each call, so the fake must set it: NULL with errno 0 would
  // mean the end of the directory. Later calls list the real directory, so the unit still loads.
  io.read_entry = [&calls](DIR* d) -> dirent* {
    if (calls++ == 0) {
      errno = EIO;
      return nullptr;
    }
    return ::readdir(d);
  };
  EXPECT_EQ(load(dir1_, io), (std::vector<LogRecord>{{LogLevel::Debug, "vantel_api::model",
                                                      "File error: Input/output error"}}));
  EXPECT_NE(state_.units.find({"net", 1}), nullptr);

  // A read that fails again and again ends the listing after a bounded number of tries.
  io.read_entry = [](DIR*) -> dirent* {
    errno = EIO;
    return nullptr;
  };
  const auto logged = load(dir1_, io);
  // One record for each failed try, so 8 in all.
  EXPECT_EQ(logged.size(), static_cast<std::size_t>(max_consecutive_read_failures));
}

TEST(ModelFileNames, KeysFromTheName) {
  EXPECT_EQ(model_file_key("cu-net_if-v2-model.yaml"), (UnitKey{"net_if", 2}));
  EXPECT_EQ(model_file_key("cu-_-v0-model.yaml"), (UnitKey{"_", 0}));
  // The text after the dot is "yaml" plus a line feed, which does not equal the extension.
  EXPECT_EQ(model_file_key("cu-net-v1-model.yaml\n"), std::nullopt);
  EXPECT_TRUE(is_doc_file_name("cu-net-v9-doc.md"));
  EXPECT_FALSE(is_doc_file_name("cu-net-v9-doc.md\n"));
  EXPECT_FALSE(is_doc_file_name("cu-net-v9-model.yaml"));
}

}  // namespace
}  // namespace vantel_api::model
