// The command line: values, defaults and every kind of usage error.
#include "vantel-api/src/server/server_args.hpp"

#include <gtest/gtest.h>

#include "vantel-api/src/server/web_ui.hpp"

namespace vantel_api::server {
namespace {

using Outcome = CommandLine::Outcome;

// Parses two accepted command lines: one with just the two required options, which shows the
// defaults of the other six, and one that gives all eight and replaces each default.
TEST(CommandLine, Values) {
  const std::vector<std::string> minimal = {"--cu-dir-1", "a", "--resource-dir", "b"};
  auto c = parse_command_line(minimal);
  // Stops here unless the outcome is Run, as the values below matter only then; the text goes into
  // the failure message.
  ASSERT_EQ(c.outcome, Outcome::Run) << c.text;
  EXPECT_EQ(c.args.cu_dir_1, "a");
  EXPECT_FALSE(c.args.cu_dir_2.has_value());
  EXPECT_EQ(c.args.resource_dir, "b");
  EXPECT_EQ(c.args.log_level, util::LogLevel::Info);
  EXPECT_EQ(c.args.log_dest, LogDestination::Stdout);
  EXPECT_EQ(c.args.dbus, BusType::Session);
  EXPECT_FALSE(c.args.use_uds);
  EXPECT_FALSE(c.args.authorize);

  // Both value forms are mixed and the required options stand first and last, so order must not
  // matter. "--cu-dir-1=x=y" splits at its first "=", which leaves "x=y" as the value.
  const std::vector<std::string> all = {
      "--resource-dir=r", "--cu-dir-2", "",          "--log-level=debug", "--log-dest",    "syslog",
      "--dbus",           "system",     "--use-uds", "--authorize",       "--cu-dir-1=x=y"};
  c = parse_command_line(all);
  ASSERT_EQ(c.outcome, Outcome::Run) << c.text;
  EXPECT_EQ(c.args.cu_dir_1, "x=y");
  // An empty value is still a value: the optional holds "", while the absent option above leaves
  // it without one.
  EXPECT_EQ(c.args.cu_dir_2, std::optional<std::string>(""));
  EXPECT_EQ(c.args.log_level, util::LogLevel::Debug);
  EXPECT_EQ(c.args.log_dest, LogDestination::Syslog);
  EXPECT_EQ(c.args.dbus, BusType::System);
  EXPECT_TRUE(c.args.use_uds);
  EXPECT_TRUE(c.args.authorize);
}

// Runs a table of command lines that do not end in Run and checks the outcome, a fragment of the
// text and the exit code.
TEST(CommandLine, Outcomes) {
  struct Case {
    std::vector<std::string> argv;
    Outcome outcome;
    std::string part;  // of the text
  };
  // Version wins although --resource-dir is missing. An argument that looks like an option is not
  // taken as a value, so "--cu-dir-1 --resource-dir b" lacks one. After "--", "--help" is a stray
  // argument and no longer a request for help.
  const std::vector<Case> cases = {
      {{"-V"}, Outcome::Version, "vantel-api 0.1.0\n"},
      {{"--cu-dir-1", "a", "--version"}, Outcome::Version, "vantel-api 0.1.0\n"},
      {{"-h"}, Outcome::Help, "Vantel API framework"},
      {{"--help"}, Outcome::Help, "--log-level <LOG_LEVEL>"},
      {{}, Outcome::UsageError, "--cu-dir-1 <CU_DIR_1>\n    --resource-dir <RESOURCE_DIR>"},
      {{"--cu-dir-1", "a"},
       Outcome::UsageError,
       "not provided:\n    --resource-dir <RESOURCE_DIR>\n"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--log-level", "INFO"},
       Outcome::UsageError,
       "\"INFO\" isn't a valid value"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--use-uds", "true"},
       Outcome::UsageError,
       "Found argument 'true'"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--use-uds=false"},
       Outcome::UsageError,
       "'--use-uds=false'"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--cu-dir-1", "c"},
       Outcome::UsageError,
       "more than once"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--authorize", "--authorize"},
       Outcome::UsageError,
       "more than once"},
      {{"--cu-dir-1", "a", "--resource-dir"}, Outcome::UsageError, "requires a value"},
      {{"--cu-dir-1", "--resource-dir", "b"}, Outcome::UsageError, "requires a value"},
      {{"--cu-dir-1", "a\xFF", "--resource-dir", "b"}, Outcome::UsageError, "Invalid UTF-8"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--dbus", "System"},
       Outcome::UsageError,
       "[possible values: session, system]"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "-x"},
       Outcome::UsageError,
       "Found argument '-x'"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--", "--help"},
       Outcome::UsageError,
       "Found argument '--help'"},
      {{"--cu-dir-1", "a", "--resource-dir", "b", "--cu_dir_2=c"},
       Outcome::UsageError,
       "Found argument '--cu_dir_2'"},
  };
  for (const auto& c : cases) {
    const auto r = parse_command_line(c.argv);
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    EXPECT_NE(r.text.find(c.part), std::string::npos) << r.text;
    // A usage error has the same frame whatever its cause: the prefix, a USAGE part and the
    // closing hint.
    if (c.outcome == Outcome::UsageError) {
      EXPECT_EQ(r.exit_code(), 2);
      EXPECT_TRUE(r.text.starts_with("error: ")) << r.text;
      EXPECT_TRUE(r.text.ends_with("\nFor more information try --help\n")) << r.text;
      EXPECT_NE(r.text.find("USAGE:"), std::string::npos);
    } else {
      EXPECT_EQ(r.exit_code(), 0);
    }
  }
  // The loop looks for a fragment, which extra text would not upset; this compares the whole
  // version text.
  EXPECT_EQ(parse_command_line(std::vector<std::string>{"-V"}).text, "vantel-api 0.1.0\n");
}

// The extension follows the last dot of the last path segment, in upper or lower case. A leading
// dot starts no extension, and the dot in "dir.html/file" belongs to the folder.
TEST(WebUi, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/cu-doc.html", "text/html"},
      {"x.JS", "text/javascript"},
      {"s.css", "text/css"},
      {"i.svg", "image/svg+xml"},
      {"noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"d.unknownext", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

}  // namespace
}  // namespace vantel_api::server
