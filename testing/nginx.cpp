/*
 * Runs nginx for tests on a loopback port, with the probes that tell when a server is ready.
 * Nginx::Start takes a free port, writes a configuration that keeps the temporary files and the
 * error log below the given directory, spawns nginx and polls until a connection succeeds, so the
 * caller gets a server that already accepts. FastcgiLocation makes text for the locations part of
 * such a configuration.
 */
#include "testing/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvtest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding to port 0 makes the system choose, and getsockname reads the choice. The socket is
// closed so that the server can bind the port itself.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Waits about 5 seconds at most, 500 tries 10 ms apart. It connects instead of looking for the
// file, because bind creates the file before listen makes connecting possible.
bool AwaitUnixListening(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  auto listening = [&] {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  };
  for (int i = 0; i < 500 && !listening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return listening();
}

std::string FastcgiLocation(const std::string& match, const std::string& socket,
                            const std::vector<std::string>& params) {
  std::string out = "location " + match + " {";
  for (const std::string& p : params) {
    // nginx variables are in lower case: REQUEST_METHOD gives "fastcgi_param REQUEST_METHOD
    // $request_method;".
    std::string var = p;
    std::transform(var.begin(), var.end(), var.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out += fmt::format(" fastcgi_param {} ${};", p, var);
  }
  return out + " fastcgi_pass unix:" + socket + "; }";
}

base::Result<Nginx> Nginx::Start(const std::string& dir, const NginxConfig& config) {
  Nginx n;
  n.dir_ = dir;
  n.port_ = FreePort();
  std::error_code ec;
  for (const char* sub : {"body", "fcgi", "proxy", "uwsgi", "scgi"})
    std::filesystem::create_directories(dir + "/" + sub, ec);
  // The stream is a temporary, so the file is flushed and closed before nginx is spawned. Doubled
  // braces become single ones for nginx; braces inside config.locations are inserted as they are.
  std::ofstream(dir + "/nginx.conf") << fmt::format(
      "{main} daemon off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;\n"
      "events {{ worker_connections {conns}; }}\n"
      "http {{ access_log off; client_body_temp_path {d}/body; fastcgi_temp_path {d}/fcgi; "
      "proxy_temp_path {d}/proxy; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;\n"
      "  server {{ listen 127.0.0.1:{port};\n    {locations} }} }}\n",
      fmt::arg("main", config.main), fmt::arg("d", dir),
      fmt::arg("conns", config.workerConnections), fmt::arg("port", n.port_),
      fmt::arg("locations", config.locations));
  auto child = Child::spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  if (!child) return std::unexpected(child.error());
  n.child_ = std::move(*child);
  for (int i = 0; i < 500 && !Accepts(n.port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!Accepts(n.port_)) return base::failf("nginx does not accept: {}", n.errorLog());
  return n;
}

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the log as it is at the time of the call; a file that does not exist gives an empty
// string.
std::string Nginx::errorLog() const {
  std::ifstream in(dir_ + "/error.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kvtest
