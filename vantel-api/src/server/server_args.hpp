#pragma once
// The command line of vantel-service: eight long options, --help/-h and --version/-V. Values
// follow as the next argument or after "="; enumerated values match exactly (case-sensitive).
// Nothing is read from the environment.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::server {

enum class LogDestination { Stdout, Syslog };
enum class BusType { Session, System };

struct ServerArgs {
  std::string cu_dir_1;
  std::optional<std::string> cu_dir_2;
  std::string resource_dir;
  util::LogLevel log_level = util::LogLevel::Info;
  LogDestination log_dest = LogDestination::Stdout;
  BusType dbus = BusType::Session;
  bool use_uds = false;
  bool authorize = false;
};

struct CommandLine {
  enum class Outcome { Run, Help, Version, UsageError } outcome = Outcome::Run;
  ServerArgs args;
  std::string text;  // help or version (standard output) or the usage error (standard error)
  int exit_code() const noexcept { return outcome == Outcome::UsageError ? 2 : 0; }
};

// The arguments after the program name.
CommandLine parse_command_line(std::span<const std::string> args);

std::string help_text();
inline constexpr std::string_view version_text = "vantel-api 0.1.0\n";

}  // namespace vantel_api::server
