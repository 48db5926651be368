/*
 * Starts Azurite's blob service as a child process and makes account keys for it. Start looks for
 * the installed program, spawns it on a port the system picks and then reads its output until a
 * line names the address, so a returned object already has its origin. On a later failure the
 * half-built object is destroyed along with its data directory.
 */
#include "testing/azurite.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>

namespace kvtest {

base::Result<std::unique_ptr<Azurite>> Azurite::Start(const std::string& account,
                                                      const std::string& key,
                                                      const std::vector<std::string>& extra) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  const std::string bin =
      std::string(src != nullptr ? src : ".") + "/node_modules/.bin/azurite-blob";
  if (!std::ifstream(bin)) return base::failf("{} is missing: run make deps (npm ci)", bin);
  auto a = std::make_unique<Azurite>();
  a->account = account;
  a->key = key;
  // env puts the account into the child's environment alone and leaves the test's own as it is.
  std::vector<std::string> argv{"env",
                                "AZURITE_ACCOUNTS=" + account + ":" + key,
                                bin,
                                "--blobHost",
                                "127.0.0.1",
                                "--blobPort",
                                "0",
                                "--location",
                                a->dir.path,
                                "--skipApiVersionCheck",
                                "--disableTelemetry",
                                "--silent"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  a->child_ = std::move(*child);
  // Port 0 lets the system pick; Azurite then names the port it got.
  constexpr std::string_view kMark = "successfully listens on ";
  for (;;) {
    // The 60 seconds are given to each line, not to the whole start.
    auto line = a->child_.readLine(std::chrono::seconds(60));
    if (!line) return base::failf("azurite did not start: {}", line.error().text());
    if (auto p = line->find(kMark); p != std::string::npos) {
      a->origin = line->substr(p + kMark.size());
      // url() adds "/" and the account, so a line ending in ":40123/" must leave ":40123".
      while (!a->origin.empty() && (a->origin.back() == '/' || a->origin.back() == ' '))
        a->origin.pop_back();
      return a;
    }
  }
}

std::string RandomAccountKey() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  std::string out;
  // 64 bytes are 86 base64 digits and "==": the last digit carries only 2 bits, so it is A, Q, g or
  // w.
  for (int i = 0; i < 85; ++i) out.push_back(kAlphabet[rd() % 64]);
  // 85 digits of 6 bits are 510, and this one completes the 512 bits of 64 bytes.
  out.push_back("AQgw"[rd() % 4]);
  out += "==";
  return out;
}

}  // namespace kvtest
