/*
 * Turns the program's arguments into a ServerArgs, or into a finished text for help, version or a
 * usage error. One option table drives the matching, the messages and the help text. Parsing first
 * collects raw strings in slots that run parallel to that table, then converts them once the whole
 * line has been accepted. Nothing here prints or exits; the caller acts on the returned outcome.
 */
#include "vantel-api/src/server/server_args.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::server {
namespace {

// Views are enough here because the table below fills them from string literals, which live as
// long as the program.
struct Option {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  // Shown in the help text only. Parsing never applies it, so it has to agree with the initial
  // value in ServerArgs.
  std::string_view default_value;
  std::vector<std::string_view> possible;
};

// A row's position is its identity: parse_command_line() reads its slots by number, 0 for cu-dir-1
// up to 7 for authorize. Inserting or moving a row means renumbering those reads, and a new row
// also changes both array sizes.
const std::array<Option, 8>& options() {
  static const std::array<Option, 8> o{{
      {"cu-dir-1", "CU_DIR_1", "Primary location for configuration unit files", "", {}},
      {"cu-dir-2", "CU_DIR_2", "Secondary location for configuration unit files", "", {}},
      {"resource-dir",
       "RESOURCE_DIR",
       "Location for various resources, like schema and swagger app",
       "",
       {}},
      {"log-level",
       "LOG_LEVEL",
       "Logging level",
       "info",
       {"off", "error", "warn", "info", "debug"}},
      {"log-dest", "LOG_DEST", "Logging destination", "stdout", {"stdout", "syslog"}},
      {"dbus", "DBUS", "DBus bus to use, session or system", "session", {"session", "system"}},
      {"use-uds", "", "Use Unix Domain Socket instead of loopback", "", {}},
      {"authorize", "", "Enable/Disable authorization", "", {}},
  }};
  return o;
}

constexpr std::string_view kUsage =
    "USAGE:\n    vantel-api [OPTIONS] --cu-dir-1 <CU_DIR_1> --resource-dir <RESOURCE_DIR>\n";

std::string display(const Option& o) {
  std::string s = "--" + std::string(o.name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

CommandLine usage_error(std::string message) {
  CommandLine c;
  c.outcome = CommandLine::Outcome::UsageError;
  c.text =
      "error: " + message + "\n\n" + std::string(kUsage) + "\nFor more information try --help\n";
  return c;
}

std::string possible_values(const Option& o) {
  std::string s;
  for (auto v : o.possible) {
    if (!s.empty()) s += ", ";
    s += v;
  }
  return s;
}

}  // namespace

std::string help_text() {
  std::string h =
      "vantel-api 0.1.0\nVantel API framework\n\n" + std::string(kUsage) + "\nOPTIONS:\n";
  auto line = [&h](std::string left, std::string_view help, std::string extra) {
    // At least four spaces follow the left part: 25 characters are padded to 36, while 33 grow to
    // 37.
    left.resize(std::max<std::size_t>(left.size() + 4, 36), ' ');
    h += "    " + left + std::string(help) + extra + "\n";
  };
  for (const Option& o : options()) {
    std::string extra;
    if (!o.default_value.empty()) extra += " [default: " + std::string(o.default_value) + "]";
    if (!o.possible.empty()) extra += " [possible values: " + possible_values(o) + "]";
    line("    " + display(o), o.help, extra);
  }
  line("-h, --help", "Print help information", "");
  line("-V, --version", "Print version information", "");
  return h;
}

CommandLine parse_command_line(std::span<const std::string> args) {
  // Checked before any option is looked at, so a malformed argument is an error even after --help.
  for (const std::string& a : args) {
    if (!util::is_valid_utf8(a))
      return usage_error("Invalid UTF-8 was detected in one or more arguments");
  }
  std::array<std::optional<std::string>, 8> values;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are handled left to right: "--help --bogus" gives the help, "--bogus --help" a
    // usage error. Required options are not asked for in either case.
    if (!options_ended && (a == "--help" || a == "-h")) {
      CommandLine c;
      c.outcome = CommandLine::Outcome::Help;
      c.text = help_text();
      return c;
    }
    if (!options_ended && (a == "--version" || a == "-V")) {
      CommandLine c;
      c.outcome = CommandLine::Outcome::Version;
      c.text = std::string(version_text);
      return c;
    }
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    // There are no positional arguments, so everything after "--" ends here, as do a lone "-" and
    // an empty argument.
    if (options_ended || !a.starts_with("-") || a == "-") {
      return usage_error("Found argument '" + a +
                         "' which wasn't expected, or isn't valid in this context");
    }
    std::string_view name = a;
    std::optional<std::string> inline_value;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        // Taken before the name is cut, since the cut drops the value. The first "=" splits:
        // "--cu-dir-1=a=b" gives the value "a=b".
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
    } else {
      name = {};  // no short forms besides -h and -V
    }
    std::size_t index = options().size();
    for (std::size_t k = 0; k < options().size(); ++k) {
      if (!name.empty() && options()[k].name == name) index = k;
    }
    if (index == options().size()) {
      return usage_error("Found argument '" + (inline_value ? "--" + std::string(name) : a) +
                         "' which wasn't expected, or isn't valid in this context");
    }
    const Option& o = options()[index];
    if (values[index]) {
      return usage_error("The argument '" + display(o) +
                         "' was provided more than once, but cannot be used multiple times");
    }
    if (o.value_name.empty()) {
      if (inline_value) {
        return usage_error("Found argument '" + a +
                           "' which wasn't expected, or isn't valid in this context");
      }
      // Marks the flag as given; later only the slot's presence is read.
      values[index] = "";
      continue;
    }
    std::string value;
    if (inline_value) {
      // A value that starts with a dash has to be written inline, as in "--cu-dir-1=-x"; as a
      // separate argument only a lone "-" is taken.
      value = std::move(*inline_value);
    } else if (i + 1 < args.size() && !(args[i + 1].starts_with("-") && args[i + 1].size() > 1)) {
      value = args[++i];
    } else {
      return usage_error("The argument '" + display(o) +
                         "' requires a value but none was supplied");
    }
    if (!o.possible.empty() &&
        std::find(o.possible.begin(), o.possible.end(), value) == o.possible.end()) {
      return usage_error("\"" + value + "\" isn't a valid value for '" + display(o) +
                         "'\n\t[possible values: " + possible_values(o) + "]");
    }
    values[index] = std::move(value);
  }
  // Gathers both required options, so one message can name them together. Past this check slots 0
  // and 2 are filled and can be dereferenced.
  std::string missing;
  for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
    if (!values[k]) missing += "\n    " + display(options()[k]);
  }
  if (!missing.empty())
    return usage_error("The following required arguments were not provided:" + missing);

  CommandLine c;
  ServerArgs& s = c.args;
  s.cu_dir_1 = *values[0];
  s.cu_dir_2 = values[1];
  s.resource_dir = *values[2];
  if (values[3]) {
    const auto& p = options()[3].possible;
    // The position in the list becomes the enum value, "warn" giving 2, so the list must keep the
    // order of LogLevel. The value was checked against this list above, so the search finds it.
    s.log_level =
        static_cast<util::LogLevel>(std::find(p.begin(), p.end(), *values[3]) - p.begin());
  }
  if (values[4])
    s.log_dest = *values[4] == "syslog" ? LogDestination::Syslog : LogDestination::Stdout;
  if (values[5]) s.dbus = *values[5] == "system" ? BusType::System : BusType::Session;
  s.use_uds = values[6].has_value();
  s.authorize = values[7].has_value();
  return c;
}

}  // namespace vantel_api::server
