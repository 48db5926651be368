/*
 * Pins down the parser's visible behaviour: the exact usage text, and for each sample argument
 * vector the resulting options, leftovers, sub-command, exit code and diagnostics. One expected
 * usage string serves both tests, because help and refusals end with that same text. Each table
 * row states its options as changes to a default Options, so it names only what the arguments
 * should alter. The loop checks exit code and diagnostics for every row, and the parsed state only
 * for rows in which the program would go on to run.
 */
#include "ingest/cmd/kelv-ingest/options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

// g++ 12 at -O3 warns wrongly about string assignments inlined into the table's lambdas.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace kelv::ingest::cmd {
namespace {

// Written out in full rather than built from the option table, so a change to a name, description,
// default or the order shows up as a failure and has to be repeated here. The order is that of
// bytes: configDir stands before configfile because 'D' is smaller than 'f'. Entries without a
// default in brackets are the booleans, which are false, and configfile, which is empty. The first
// line fixes the program name, so callers must pass "./kelv-ingest" to match.
constexpr std::string_view kUsage =
    "Usage of ./kelv-ingest:\n"
    "  -accesskeyid string\n"
    "    \tThe access key ID to be used to access the S3 server (default \"tropelvine\")\n"
    "  -azuriteAccountKey string\n"
    "    \tAzurite accountkey (default \"<YourSetting>\")\n"
    "  -azuriteAccountName string\n"
    "    \tAzurite account name (default \"<YourSetting>\")\n"
    "  -azuriteUrl string\n"
    "    \tAzurite URL (default \"http://<AzuriteInstance>:10000/<AzuriteAccountname>\")\n"
    "  -bucketname string\n"
    "    \tBucket name to be used for uploading (default \"recordings\")\n"
    "  -configDir string\n"
    "    \tDestination-configuration directory (default \"/etc/kelv-ingest/config/dest\")\n"
    "  -configfile string\n"
    "    \tSpecify a file that contains key-values for configuration\n"
    "  -destination string\n"
    "    \tOne of 'minio', 'azure', 'file', 'azurite' (default \"none\")\n"
    "  -destinationid string\n"
    "    \tDestination ID (default \"HDD_DISK\")\n"
    "  -endpoint string\n"
    "    \tThe host:port of the S3 server (default \"localhost:9000\")\n"
    "  -localdisks\n"
    "    \tProvide destinations for local disks, default off\n"
    "  -log-format int\n"
    "    \tLog format: [Systemd:1, Text:2] (default 1)\n"
    "  -log-level int\n"
    "    \tLog level: [None:0, Error:1, Warning:2, Info:3, Debug:4] (default 3)\n"
    "  -proxyConfigDir string\n"
    "    \tProxy-configuration directory (default \"/etc/kelv-ingest/config/\")\n"
    "  -proxyConfigFilename string\n"
    "    \tProxy-configuration directory (default \"proxy.config\")\n"
    "  -rootdir string\n"
    "    \tLocation of mounted filesystem (default \"/var/spool/storage/HDD_DISK/kelv\")\n"
    "  -secretaccesskey string\n"
    "    \tThe secret access key to be used to access the S3 server (default \"tropelvine\")\n"
    "  -segmentperiod int\n"
    "    \tThe storage segment period to be used, in seconds (default 3600)\n"
    "  -useSSL\n"
    "    \tUse SSL to access S3 server, default to false\n"
    "  -usesessionbus\n"
    "    \tUse the DBus sessionbus instead of DBus systembus\n"
    "  -workers int\n"
    "    \tNumber of concurrent upload sessions per destination (default 4)\n";

// Comparing the whole string also covers the spaces, the tab before each description and the final
// newline.
TEST(Usage, MatchesByteForByte) { EXPECT_EQ(UsageText("./kelv-ingest"), kUsage); }

using Sub = std::optional<Subcommand>;
using Set = std::function<void(Options&)>;
// For rows that expect plain defaults. Refused and help rows use it too, though there it is never
// called.
const Set kNone = [](Options&) {};

// One case: what goes in, then what must come out. The fields are filled by position in the table,
// so a new field belongs at the end or every row has to change. An empty `{}` stands for no
// leftovers, no sub-command or no exit code, depending on its place.
struct Row {
  std::vector<std::string> argv;
  // A function rather than a whole Options, so a row need not repeat the defaults and stays right
  // when one of them changes.
  Set expect;                     // applied to the defaults
  std::vector<std::string> args;  // leftover
  Sub sub;
  // Empty means the program runs on, which is different from 0: help sets 0 and ends the program,
  // a refused option sets 2.
  std::optional<int> exit;
  std::string error;  // the parser's line before the usage text; "-" for the usage alone
};

TEST(ParseCommandLine, Table) {
  // The two ends of the signed 64-bit range. The minimum cannot be written as a plain literal,
  // because 9223372036854775808 without its sign is already too large. The rows that use these
  // values capture them by copy, and their neighbours one step beyond, 9223372036854775808 and
  // -9223372036854775809, must be refused as out of range.
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Grouped by rule, with accepted forms next to the near misses. Take "-useSSL", "false",
  // "GetStatistics": the boolean takes no following argument, so it becomes true, "false" ends the
  // options and is the first leftover, and no sub-command is set because only that first one is
  // compared. Repeated options show that the last value wins. The escape character in the "-bad"
  // row is a literal split in two, since a hexadecimal escape would otherwise swallow the
  // following b.
  const std::vector<Row> rows = {
      {{}, kNone, {}, {}, {}, ""},
      // value forms
      {{"-bucketname", "b"}, [](Options& o) { o.bucketname = "b"; }, {}, {}, {}, ""},
      {{"-bucketname=b"}, [](Options& o) { o.bucketname = "b"; }, {}, {}, {}, ""},
      {{"--bucketname", "b"}, [](Options& o) { o.bucketname = "b"; }, {}, {}, {}, ""},
      {{"--bucketname=a=b"}, [](Options& o) { o.bucketname = "a=b"; }, {}, {}, {}, ""},
      {{"-bucketname="}, [](Options& o) { o.bucketname = ""; }, {}, {}, {}, ""},
      {{"-bucketname", "-x"}, [](Options& o) { o.bucketname = "-x"; }, {}, {}, {}, ""},
      {{"-bucketname", "a", "-bucketname", "c"},
       [](Options& o) { o.bucketname = "c"; },
       {},
       {},
       {},
       ""},
      // booleans: alone is true, a value only after "="
      {{"-useSSL"}, [](Options& o) { o.useSSL = true; }, {}, {}, {}, ""},
      {{"-useSSL=false"}, kNone, {}, {}, {}, ""},
      {{"-useSSL", "-useSSL=0"}, kNone, {}, {}, {}, ""},
      {{"-useSSL", "false", "GetStatistics"},
       [](Options& o) { o.useSSL = true; },
       {"false", "GetStatistics"},
       {},
       {},
       ""},
      {{"-usesessionbus", "false", "GetStatistics", "-workers", "x"},
       [](Options& o) { o.usesessionbus = true; },
       {"false", "GetStatistics", "-workers", "x"},
       {},
       {},
       ""},
      {{"-localdisks=1", "-useSSL=t", "-usesessionbus=T"},
       [](Options& o) { o.localdisks = o.useSSL = o.usesessionbus = true; },
       {},
       {},
       {},
       ""},
      {{"-localdisks=TRUE", "-useSSL=True", "-usesessionbus=true"},
       [](Options& o) { o.localdisks = o.useSSL = o.usesessionbus = true; },
       {},
       {},
       {},
       ""},
      {{"-localdisks", "-localdisks=f"}, kNone, {}, {}, {}, ""},
      {{"-useSSL", "-useSSL=F"}, kNone, {}, {}, {}, ""},
      {{"-useSSL", "-useSSL=FALSE"}, kNone, {}, {}, {}, ""},
      {{"-useSSL", "-useSSL=False"}, kNone, {}, {}, {}, ""},
      {{"-useSSL=yes"}, kNone, {}, {}, 2, "invalid boolean value \"yes\" for -useSSL: parse error"},
      {{"-useSSL=tRUE"},
       kNone,
       {},
       {},
       2,
       "invalid boolean value \"tRUE\" for -useSSL: parse error"},
      {{"-useSSL="}, kNone, {}, {}, 2, "invalid boolean value \"\" for -useSSL: parse error"},
      // integers
      {{"-segmentperiod", "60"}, [](Options& o) { o.segmentperiod = 60; }, {}, {}, {}, ""},
      {{"-segmentperiod=+60"}, [](Options& o) { o.segmentperiod = 60; }, {}, {}, {}, ""},
      {{"-segmentperiod", "-60"}, [](Options& o) { o.segmentperiod = -60; }, {}, {}, {}, ""},
      {{"-workers=0x1F"}, [](Options& o) { o.workers = 31; }, {}, {}, {}, ""},
      {{"-workers=0X1f"}, [](Options& o) { o.workers = 31; }, {}, {}, {}, ""},
      {{"-workers=0o17"}, [](Options& o) { o.workers = 15; }, {}, {}, {}, ""},
      {{"-workers=017"}, [](Options& o) { o.workers = 15; }, {}, {}, {}, ""},
      {{"-workers=0b101"}, [](Options& o) { o.workers = 5; }, {}, {}, {}, ""},
      {{"-workers=0"}, [](Options& o) { o.workers = 0; }, {}, {}, {}, ""},
      {{"-workers=1_000"}, [](Options& o) { o.workers = 1000; }, {}, {}, {}, ""},
      {{"-workers=0x_ff"}, [](Options& o) { o.workers = 255; }, {}, {}, {}, ""},
      {{"-workers=0_7"}, [](Options& o) { o.workers = 7; }, {}, {}, {}, ""},
      {{"-workers=-0"}, [](Options& o) { o.workers = 0; }, {}, {}, {}, ""},
      {{"-workers=-0x8000000000000000"}, [=](Options& o) { o.workers = kMin; }, {}, {}, {}, ""},
      {{"-workers=9223372036854775807"}, [=](Options& o) { o.workers = kMax; }, {}, {}, {}, ""},
      {{"-workers=-9223372036854775808"}, [=](Options& o) { o.workers = kMin; }, {}, {}, {}, ""},
      {{"-segmentperiod", "9223372036854775808"},
       kNone,
       {},
       {},
       2,
       "invalid value \"9223372036854775808\" for flag -segmentperiod: value out of range"},
      {{"-segmentperiod=-9223372036854775809"},
       kNone,
       {},
       {},
       2,
       "invalid value \"-9223372036854775809\" for flag -segmentperiod: value out of range"},
      {{"-segmentperiod=99999999999999999999999"},
       kNone,
       {},
       {},
       2,
       "invalid value \"99999999999999999999999\" for flag -segmentperiod: value out of range"},
      {{"-segmentperiod", "abc"},
       kNone,
       {},
       {},
       2,
       "invalid value \"abc\" for flag -segmentperiod: parse error"},
      {{"-segmentperiod="},
       kNone,
       {},
       {},
       2,
       "invalid value \"\" for flag -segmentperiod: parse error"},
      {{"-workers=08"}, kNone, {}, {}, 2, "invalid value \"08\" for flag -workers: parse error"},
      {{"-workers=0x"}, kNone, {}, {}, 2, "invalid value \"0x\" for flag -workers: parse error"},
      {{"-workers=0b"}, kNone, {}, {}, 2, "invalid value \"0b\" for flag -workers: parse error"},
      {{"-workers=0xg"}, kNone, {}, {}, 2, "invalid value \"0xg\" for flag -workers: parse error"},
      {{"-workers=0b102"},
       kNone,
       {},
       {},
       2,
       "invalid value \"0b102\" for flag -workers: parse error"},
      {{"-workers= 4"}, kNone, {}, {}, 2, "invalid value \" 4\" for flag -workers: parse error"},
      {{"-workers=4.0"}, kNone, {}, {}, 2, "invalid value \"4.0\" for flag -workers: parse error"},
      {{"-workers=+-4"}, kNone, {}, {}, 2, "invalid value \"+-4\" for flag -workers: parse error"},
      {{"-workers=_1"}, kNone, {}, {}, 2, "invalid value \"_1\" for flag -workers: parse error"},
      {{"-workers=1__0"},
       kNone,
       {},
       {},
       2,
       "invalid value \"1__0\" for flag -workers: parse error"},
      {{"-workers=1_"}, kNone, {}, {}, 2, "invalid value \"1_\" for flag -workers: parse error"},
      {{"-log-level", "9"}, [](Options& o) { o.logLevel = 9; }, {}, {}, {}, ""},
      // refusals
      {{"-usessl"}, kNone, {}, {}, 2, "flag provided but not defined: -usessl"},
      {{"-foo", "GetStatistics"}, kNone, {}, {}, 2, "flag provided but not defined: -foo"},
      {{"-bucketname"}, kNone, {}, {}, 2, "flag needs an argument: -bucketname"},
      {{"-useSSL", "-workers"}, kNone, {}, {}, 2, "flag needs an argument: -workers"},
      {{"---x"}, kNone, {}, {}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, kNone, {}, {}, 2, "bad flag syntax: -=x"},
      {{"-bad\x1b"
        "b"},
       kNone,
       {},
       {},
       2,
       "flag provided but not defined: -bad\x1b"
       "b"},
      {{"-workers=\"\n"},
       kNone,
       {},
       {},
       2,
       "invalid value \"\\\"\\x0a\" for flag -workers: parse error"},
      // end of the options
      {{"--", "-useSSL"}, kNone, {"-useSSL"}, {}, {}, ""},
      {{"-", "-useSSL"}, kNone, {"-", "-useSSL"}, {}, {}, ""},
      {{"-useSSL", "--", "--"}, [](Options& o) { o.useSSL = true; }, {"--"}, {}, {}, ""},
      {{"-h"}, kNone, {}, {}, 0, "-"},
      {{"-help"}, kNone, {}, {}, 0, "-"},
      {{"--help"}, kNone, {}, {}, 0, "-"},
      {{"-h=1"}, kNone, {}, {}, 0, "-"},
      {{"-useSSL", "-h", "-foo"}, kNone, {}, {}, 0, "-"},
      {{"-foo", "-h"}, kNone, {}, {}, 2, "flag provided but not defined: -foo"},
      // sub-commands: the first leftover argument, compared exactly
      {{"GetStatistics"}, kNone, {"GetStatistics"}, Subcommand::GetStatistics, {}, ""},
      {{"-log-level=0", "GetStatistics", "extra", "-words"},
       [](Options& o) { o.logLevel = 0; },
       {"GetStatistics", "extra", "-words"},
       Subcommand::GetStatistics,
       {},
       ""},
      {{"GetDestinations", "GetStatistics"},
       kNone,
       {"GetDestinations", "GetStatistics"},
       Subcommand::GetDestinations,
       {},
       ""},
      {{"getstatistics"}, kNone, {"getstatistics"}, {}, {}, ""},
      {{"x", "GetStatistics"}, kNone, {"x", "GetStatistics"}, {}, {}, ""},
  };
  for (const Row& r : rows) {
    // The checks below do not stop the loop when they fail, so several rows may report at once;
    // the trace adds the argument vector to each report to tell them apart.
    SCOPED_TRACE(testing::Message() << "argv " << testing::PrintToString(r.argv));
    // Must be the program name used in kUsage, or every row with diagnostics would fail on the
    // first line of the usage.
    const CommandLine got = ParseCommandLine("./kelv-ingest", r.argv);
    // Compares the optionals themselves, so a missing exit code does not pass for 0.
    EXPECT_EQ(got.exitCode, r.exit);
    // A row that runs must leave the diagnostics empty, help must give the usage and nothing else,
    // and a refusal puts exactly one error line before it.
    if (r.error.empty()) {
      EXPECT_EQ(got.diagnostics, "");
    } else if (r.error == "-") {
      EXPECT_EQ(got.diagnostics, kUsage);
    } else {
      EXPECT_EQ(got.diagnostics, fmt::format("{}\n{}", r.error, kUsage));
    }
    // Tests whether a code is present, not its value, so help rows with 0 stop here as well. What
    // was parsed before the end is left unchecked: in "-useSSL", "-h", "-foo" the first option has
    // already been stored, although the row expects no change.
    if (r.exit) continue;
    Options want;
    r.expect(want);
    // The defaulted comparison covers every member, so a value stored in the wrong option fails as
    // surely as one that is missing. A failure says only that the two differ, not which member
    // does; the traced arguments are the place to start.
    EXPECT_TRUE(got.options == want);
    EXPECT_EQ(got.args, r.args);
    // Checked even when none is expected, which is what proves that "getstatistics" in lower case,
    // or the right word in second place, selects nothing.
    EXPECT_EQ(got.subcommand, r.sub);
  }
}

}  // namespace
}  // namespace kelv::ingest::cmd
