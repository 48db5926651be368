#pragma once
// The command line of kelv-ingest: 21 options, each written with one or two leading dashes, the
// value after "=" or in the next argument; parsing stops at the first argument that is not an
// option. The first leftover argument may name a client sub-command.
//
// Accepted values:
// - booleans: 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False (only in the "=" form; a
//   boolean alone means true);
// - integers: signed 64-bit with an optional sign, in decimal, or hexadecimal after "0x", octal
//   after "0o" or a leading "0", binary after "0b" (prefix letters in either case), with single
//   underscores allowed between digits and after a prefix ("1_000", "0x_ff"). Out of range is
//   refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::ingest::cmd {

struct Options {
  std::string bucketname = "recordings";
  std::string configfile;
  bool usesessionbus = false;
  std::int64_t logFormat = 1;
  std::int64_t logLevel = 3;
  std::string endpoint = "localhost:9000";
  std::string accesskeyid = "tropelvine";
  std::string secretaccesskey = "tropelvine";
  bool useSSL = false;
  bool localdisks = false;
  std::string rootdir = "/var/spool/storage/HDD_DISK/kelv";
  std::string destinationid = "HDD_DISK";
  std::int64_t segmentperiod = 3600;
  std::string azuriteAccountName = "<YourSetting>";
  std::string azuriteAccountKey = "<YourSetting>";
  std::string azuriteUrl = "http://<AzuriteInstance>:10000/<AzuriteAccountname>";
  std::string destination = "none";
  std::int64_t workers = 4;
  std::string configDir = "/etc/kelv-ingest/config/dest";
  std::string proxyConfigDir = "/etc/kelv-ingest/config/";
  std::string proxyConfigFilename = "proxy.config";

  bool operator==(const Options&) const = default;
};

enum class Subcommand { GetStatistics, GetDestinations };

struct CommandLine {
  Options options;
  std::vector<std::string> args;  // what is left after the options
  std::optional<Subcommand> subcommand;
  // Set when the program ends here: 0 after -h/-help, 2 after a refused option.
  std::optional<int> exitCode;
  // What then goes to standard error: the parser's error line (if any) and the usage text.
  std::string diagnostics;
};

// `args` is everything after the program name; `program` is argv[0] for the usage text.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args);

// "Usage of <program>:\n" and one entry per option in byte order of the names.
std::string UsageText(std::string_view program);

}  // namespace kelv::ingest::cmd
