/*
 * Turns the argument vector into filled options, leftover arguments and, where the program must
 * stop, an exit code with its text. ParseCommandLine walks the arguments from left to right, finds
 * each option in one constant table and visits that entry's member pointer, whose type decides how
 * the text is converted and where it goes. The first error line ends the parse. UsageText walks
 * the same table and reads the defaults from a fresh Options, so a new option needs a member, a
 * table row and a larger array size.
 */
#include "ingest/cmd/kelv-ingest/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

namespace kelv::ingest::cmd {
namespace {

using Member = std::variant<std::string Options::*, bool Options::*, std::int64_t Options::*>;

// The pointer type in `member` is the option's type: it picks the parser in Visitor, the type word
// in UsageText, and whether the next argument may serve as the value.
struct Declared {
  std::string_view name;
  Member member;
  std::string_view usage;
};

// In declaration order; the defaults are those of `Options`.
constexpr std::array<Declared, 21> kDeclared{{
    {"bucketname", &Options::bucketname, "Bucket name to be used for uploading"},
    {"configfile", &Options::configfile,
     "Specify a file that contains key-values for configuration"},
    {"usesessionbus", &Options::usesessionbus, "Use the DBus sessionbus instead of DBus systembus"},
    {"log-format", &Options::logFormat, "Log format: [Systemd:1, Text:2]"},
    {"log-level", &Options::logLevel, "Log level: [None:0, Error:1, Warning:2, Info:3, Debug:4]"},
    {"endpoint", &Options::endpoint, "The host:port of the S3 server"},
    {"accesskeyid", &Options::accesskeyid, "The access key ID to be used to access the S3 server"},
    {"secretaccesskey", &Options::secretaccesskey,
     "The secret access key to be used to access the S3 server"},
    {"useSSL", &Options::useSSL, "Use SSL to access S3 server, default to false"},
    {"localdisks", &Options::localdisks, "Provide destinations for local disks, default off"},
    {"rootdir", &Options::rootdir, "Location of mounted filesystem"},
    {"destinationid", &Options::destinationid, "Destination ID"},
    {"segmentperiod", &Options::segmentperiod, "The storage segment period to be used, in seconds"},
    {"azuriteAccountName", &Options::azuriteAccountName, "Azurite account name"},
    {"azuriteAccountKey", &Options::azuriteAccountKey, "Azurite accountkey"},
    {"azuriteUrl", &Options::azuriteUrl, "Azurite URL"},
    {"destination", &Options::destination, "One of 'minio', 'azure', 'file', 'azurite'"},
    {"workers", &Options::workers, "Number of concurrent upload sessions per destination"},
    {"configDir", &Options::configDir, "Destination-configuration directory"},
    {"proxyConfigDir", &Options::proxyConfigDir, "Proxy-configuration directory"},
    {"proxyConfigFilename", &Options::proxyConfigFilename, "Proxy-configuration directory"},
}};

// Matches exactly, case included. The result points into the constant table, so it stays valid for
// the whole run.
const Declared* lookup(std::string_view name) {
  for (const Declared& d : kDeclared) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(yes, s) != std::end(yes)) return true;
  if (std::ranges::find(no, s) != std::end(no)) return false;
  return std::nullopt;
}

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78). Other characters may change too, but none
// lands in a to z, so range tests on the result accept letters only.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only separate digits, or follow a base prefix; never lead, trail or double.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is why "0x_ff" passes while "_1" does not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Kept apart because the two end in different error lines.
enum class IntError { Syntax, Range };

// Takes the sign, then the prefix, then builds an unsigned magnitude and applies the sign last:
// "-0x1F" becomes 1 * 16 + 15 = 31, then -31. `text` keeps the whole input because the underscore
// check needs the prefix that `s` loses.
std::variant<std::int64_t, IntError> parseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::Syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it. "0x" alone falls through to octal, where x is no digit,
    // and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to scan and yields 0; "017" scans "17" as 1 * 8 + 7 = 15.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The magnitude may reach 2^63 for the most negative value.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntError::Syntax;
    }
    if (d >= base) return IntError::Syntax;
    // The rest is still scanned after an overflow, so a bad digit further on gives a syntax error,
    // not a range error.
    if (overflow) continue;
    // Tests n * base + d > limit without computing it, so nothing wraps. In base 10 with n =
    // 922337203685477580, digit 8 gives exactly 2^63 and passes, while digit 9 overflows.
    if (n > (limit - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Comes before the range check, so a misplaced underscore is a parse error even in a number that
  // is too large.
  if (underscores && !underscoresOk(text)) return IntError::Syntax;
  if (overflow || n > limit || (!negative && n == limit)) return IntError::Range;
  // 2^63 does not fit the signed type, so the minimum is returned directly instead of being
  // negated.
  if (negative)
    return n == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

// A value in the error line, in double quotes, with anything unprintable escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Each overload returns an empty string on success and the error line otherwise, leaving the
// option untouched when it refuses.
struct Visitor {
  Options& options;
  std::string_view name;
  std::string_view value;
  std::string operator()(std::string Options::*m) const {
    options.*m = std::string(value);
    return {};
  }
  std::string operator()(bool Options::*m) const {
    const std::optional<bool> b = parseBool(value);
    if (!b)
      return fmt::format("invalid boolean value {} for -{}: parse error", quoted(value), name);
    options.*m = *b;
    return {};
  }
  std::string operator()(std::int64_t Options::*m) const {
    const auto n = parseInt(value);
    if (const auto* e = std::get_if<IntError>(&n)) {
      return fmt::format("invalid value {} for flag -{}: {}", quoted(value), name,
                         *e == IntError::Range ? "value out of range" : "parse error");
    }
    options.*m = std::get<std::int64_t>(n);
    return {};
  }
};

}  // namespace

std::string UsageText(std::string_view program) {
  std::array<const Declared*, kDeclared.size()> sorted;
  std::ranges::transform(kDeclared, sorted.begin(), [](const Declared& d) { return &d; });
  // Byte order puts upper case first, so useSSL comes before usesessionbus.
  std::ranges::sort(sorted, {}, &Declared::name);
  const Options defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Declared* d : sorted) {
    out += fmt::format("  -{}", d->name);
    std::string deflt;
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(defaults.*m)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += " string";
            if (!(defaults.*m).empty()) deflt = fmt::format(" (default \"{}\")", defaults.*m);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += " int";
            if (defaults.*m != 0) deflt = fmt::format(" (default {})", defaults.*m);
          }
          // A boolean shows no type word, and no default while it is false.
        },
        d->member);
    out += fmt::format("\n    \t{}{}\n", d->usage, deflt);
  }
  return out;
}

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args) {
  CommandLine cl;
  // Options stored before the refusal stay in `cl` and `args` stays empty, so callers must look at
  // exitCode first.
  const auto refuse = [&](std::string line) {
    cl.exitCode = 2;
    cl.diagnostics = std::move(line) + "\n" + UsageText(program);
    return cl;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return refuse(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "bucketname=a=b" gives "a=b". The value is taken before `name`
    // is shortened, since both are cut from the same view.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Declared* d = lookup(name);
    if (d == nullptr) {
      // Help counts only when reached: an earlier bad option refuses first, and later arguments
      // are not looked at. "-h=1" works too, its value being already cut off.
      if (name == "h" || name == "help") {
        cl.exitCode = 0;
        cl.diagnostics = UsageText(program);
        return cl;
      }
      return refuse(fmt::format("flag provided but not defined: -{}", name));
    }
    if (std::holds_alternative<bool Options::*>(d->member)) {
      if (!value) value = "true";  // a boolean alone; its value only ever comes after "="
    } else if (!value) {
      // `i` is already past the option, so equality means nothing follows it.
      if (i == args.size()) return refuse(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];  // even when it starts with "-"
    }
    std::string error = std::visit(Visitor{cl.options, name, *value}, d->member);
    if (!error.empty()) return refuse(std::move(error));
  }
  // `i` is the first argument not consumed, beyond a "--" if one ended the options.
  cl.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!cl.args.empty()) {
    if (cl.args[0] == "GetStatistics") cl.subcommand = Subcommand::GetStatistics;
    if (cl.args[0] == "GetDestinations") cl.subcommand = Subcommand::GetDestinations;
  }
  return cl;
}

}  // namespace kelv::ingest::cmd
