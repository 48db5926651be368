#include "ingest/pkg/ingest/config/proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/safe_write.hpp"
#include "libs/kelv/client/http/http.hpp"

namespace kelv::ingest {

namespace {

struct ProxyState {
  std::mutex mu;  // held only to copy or replace a text
  std::string proxy;
  std::string directory = "/etc/kelv-ingest/config/";
  std::string fileName = "proxy.config";
};

ProxyState& state() {
  static ProxyState s;
  return s;
}

void setProxy(std::string value) {
  std::lock_guard lk(state().mu);
  state().proxy = std::move(value);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts two hexadecimal digits.
bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of a registered host name or of user information besides letters and digits.
bool hostChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}
bool userinfoChar(char c) { return hostChar(c) || c == ':' || c == '@'; }

base::Result<void> checkAuthority(std::string_view authority) {
  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!userinfoChar(c)) return base::fail("proxy url: invalid user information");
    }
    if (!escapesWellFormed(userinfo))
      return base::fail("proxy url: invalid escape in the user information");
    hostport = authority.substr(at + 1);
  }
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return base::fail("proxy url: missing ']' in the host");
    for (char c : hostport.substr(1, close - 1)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isAlpha(c) && !isDigit(c)) {
        return base::fail("proxy url: invalid IPv6 address");
      }
    }
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::fail("proxy url: invalid text after the IPv6 address");
      port = rest.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    for (char c : host) {
      if (!hostChar(c)) return base::fail("proxy url: invalid character in the host name");
    }
    if (!escapesWellFormed(host)) return base::fail("proxy url: invalid escape in the host name");
  }
  for (char c : port) {
    if (!isDigit(c)) return base::fail("proxy url: the port is not a number");
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold up the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::failf("open {}: not a regular file", path);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(base::Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void SetProxyConfigLocation(std::string directory, std::string fileName) {
  std::lock_guard lk(state().mu);
  state().directory = std::move(directory);
  state().fileName = std::move(fileName);
}

std::string GetIngestProxy() {
  std::lock_guard lk(state().mu);
  return state().proxy;
}

base::Result<void> ValidateProxyUrl(std::string_view url) {
  if (url.empty()) return base::fail("proxy url: empty url");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::fail("proxy url: invalid control character in URL");
    }
  }
  if (url.front() == '/') {
    if (!escapesWellFormed(url)) return base::fail("proxy url: invalid URL escape");
    return {};
  }
  if (!isAlpha(url.front())) return base::fail("proxy url: invalid URI for request");
  std::size_t i = 1;
  while (i < url.size() &&
         (isAlpha(url[i]) || isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return base::fail("proxy url: invalid URI for request");
  std::string_view rest = url.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto r = checkAuthority(authority); !r) return r;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!escapesWellFormed(rest)) return base::fail("proxy url: invalid URL escape");
  return {};
}

base::Result<void> SetIngestProxy(const std::string& url, bool persist) {
  auto& log = Log();
  if (auto valid = ValidateProxyUrl(url); !valid) {
    log->Warning("Could not accept the new proxy url, keeping the current one");
    return valid;
  }
  // A text the connections cannot use would make every later Azure client fail, and with it
  // the saved destinations at the next start.
  if (auto usable = client::http::ParseProxyUrl(url); !usable) {
    log->Warning("Could not accept the new proxy url, keeping the current one");
    return usable;
  }
  if (persist) {
    auto text = CompactJson(nlohmann::json{{"url", url}});
    if (!text) {
      log->Warning("Could not serialized the proxy settings");
      return base::fail(text.error());
    }
    std::string directory, fileName;
    {
      std::lock_guard lk(state().mu);
      directory = state().directory;
      fileName = state().fileName;
    }
    if (auto w = safeWrite(directory, fileName, *text); !w) {
      log->Warning("Could not save proxy settings: {}", w.error().text());
      return w;
    }
  }
  setProxy(url);
  log->Debug("the new proxy is {}", RedactProxy(url));
  return {};
}

base::Result<void> LoadProxyConfig() {
  auto& log = Log();
  setProxy({});
  std::string path;
  {
    std::lock_guard lk(state().mu);
    path = state().directory;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += state().fileName;
  }
  auto content = readFile(path);
  if (!content) {
    log->Debug("Could not access {}", path);
    return base::fail(content.error());
  }
  auto doc = nlohmann::json::parse(*content, nullptr, false);
  bool texts = !doc.is_discarded() && doc.is_object();
  if (texts) {
    for (const auto& member : doc) texts = texts && member.is_string();
  }
  if (!texts) {
    log->Debug("Could not parse {}", path);
    return base::fail("the proxy file is not a JSON object of texts");
  }
  auto url = doc.find("url");
  if (url == doc.end()) {
    log->Debug("could not get the url in the config file");
    return base::fail("could not get the url in the config file");
  }
  return SetIngestProxy(url->get<std::string>(), false);
}

}  // namespace kelv::ingest
