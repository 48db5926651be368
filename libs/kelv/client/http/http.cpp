// The client proper (http.hpp has the contract): the header and URL texts of the wire, the
// session with its libcurl share and handle pool, one transfer with its callbacks and watchdog, the
// streamed body of Open, and the attempts of Do and Open as retry.hpp decides them.
#include "libs/kelv/client/http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "libs/base/free_memory.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/http/body.hpp"
#include "libs/kelv/client/http/libcurl.hpp"

namespace kelv::client::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBuffer = 1u
                                      << 20;  // bytes a streamed body may run ahead of its reader
constexpr std::size_t kHandlePool = 16;

bool isTchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL as error texts show it: no query (it may hold a SAS token), no user information.
std::string urlForError(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  return RedactUserInfo(url);
}

}  // namespace

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return lowerAscii(a) == lowerAscii(b);
        })) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTchar(static_cast<unsigned char>(c));
  });
}

bool IsSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string UriDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Session

struct Session::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURL*> pool;
  ProxyChoice httpProxy, httpsProxy;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lk(poolMu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lk(poolMu);
    if (pool.size() < kHandlePool) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Session::Session(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Session::~Session() {
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

base::Result<std::shared_ptr<Session>> Session::Create(Options options) {
  globalInit();
  if (!options.proxy.empty()) {
    if (auto ok = ParseProxyUrl(options.proxy); !ok) return std::unexpected(ok.error());
    // The proxy's user information is a secret too.
    if (const auto userInfo = UserInfo(options.proxy); !userInfo.empty())
      options.secrets.emplace_back(userInfo);
  }
  std::erase_if(options.secrets, [](const std::string& s) { return s.empty(); });
  // Longest first, so that a secret containing another is replaced whole.
  std::sort(options.secrets.begin(), options.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::shared_ptr<Session> s(new Session(std::move(options)));
  auto& impl = *s->impl_;
  impl.share = curl_share_init();
  if (impl.share == nullptr) return base::fail("out of memory");
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (s->options_.proxy.empty()) {
    impl.httpProxy = ProxyFromEnvironment("http");
    impl.httpsProxy = ProxyFromEnvironment("https");
  } else {
    impl.httpProxy = impl.httpsProxy = ProxyChoice{proxyAsUrl(s->options_.proxy), ""};
  }
  return s;
}

std::string Session::redact(std::string text) const {
  for (const auto& secret : options_.secrets) {
    for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;
         pos += kRedacted.size()) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// One transfer: the easy handle's options, the callbacks and the watchdog.

namespace {

struct Transfer {
  Session& session;
  Session::Impl& impl;
  const Options& opt;
  const Context& ctx;
  const Request& req;

  // Body of the response: returns an error to end the transfer.
  std::function<base::Result<void>(std::string_view)> sink;
  // Called once the final response's headers are complete.
  std::function<void()> onHeaders;

  CURL* h = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  long status = 0;
  std::string reason{};
  Headers headers{};
  bool headersDone = false;

  RequestBody body{};

  std::optional<base::Error> failure{};
  // Set by the owner of a streamed body that closes it early.
  std::atomic<bool> abandoned{false};

  Clock::time_point start = Clock::now();
  Clock::time_point lastMove = start;
  std::optional<Clock::time_point> requestSentAt{};
  std::optional<Clock::time_point> tcpConnectedAt{};
  // The floor rate of the response body: the start of the current window and the body bytes had
  // by then, set once the headers are in.
  std::optional<Clock::time_point> windowStart{};
  std::int64_t windowBytes = 0;
  std::int64_t bodyBytes = 0;
  curl_off_t lastUl = -1, lastDl = -1;
  bool tls = false;
  // Set by perform: the failure was the connection's, and another attempt may succeed.
  bool retryable = false;

  ~Transfer() {
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (h != nullptr) impl.release(h);
  }

  base::Error fail(std::string_view why) const {
    return base::Error(
        session.redact(fmt::format("{} \"{}\": {}", req.method, urlForError(req.url), why)));
  }
  base::Error failWrap(const base::Error& inner) const {
    return base::Error(session.redact(fmt::format("{} \"{}\": {}", req.method, urlForError(req.url),
                                                  inner.text())),
                       inner);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    t.lastMove = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line: an earlier 1xx answer's headers do not count.
      t.headers.clear();
      t.headersDone = false;
      t.reason.clear();
      t.status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        long code = 0;
        std::size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
          code = code * 10 + (rest[i++] - '0');
        t.status = code;
        t.reason = std::string(trim(rest.substr(i)));
      }
      return len;
    }
    if (trim(line).empty()) {
      if (t.status >= 200 && !t.headersDone) t.headersIn();
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      t.headers.back().second += ' ';
      t.headers.back().second += trim(line);
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t.headers.emplace_back(lowerAscii(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    return len;
  }

  void headersIn() {
    headersDone = true;
    windowStart = Clock::now();
    windowBytes = bodyBytes;
    if (onHeaders) onHeaders();
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    // Body bytes without a completed header block (HTTP/0.9-like answers) still release Open.
    if (!t.headersDone) t.headersIn();
    const auto before = Clock::now();
    if (t.sink) {
      if (auto ok = t.sink(std::string_view(data, len)); !ok) {
        t.failure = ok.error();
        return 0;
      }
    }
    t.lastMove = Clock::now();
    // The time a streamed body's consumer kept the sink waiting is not the peer's.
    *t.windowStart += t.lastMove - before;
    t.bodyBytes += static_cast<std::int64_t>(len);
    return len;
  }

  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    auto got = t.body.read(std::span<char>(buf, size * n));
    if (!got) {
      t.failure = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got > 0) t.lastMove = Clock::now();
    return *got;
  }

  // A body that cannot start over (body.hpp) fails the request with that reason rather than
  // libcurl's "seek callback returned error".
  static int onSeek(void* userp, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(userp);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!t.body.rewind()) {
      t.failure = t.fail(fmt::format(
          "the connection closed after {} bytes of the body, which cannot be sent again (its "
          "reader cannot start over)",
          t.body.sent()));
      return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
  }

  static int onProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(userp);
    return t.watchdog(dlnow, ulnow) ? 0 : 1;
  }

  bool watchdog(curl_off_t dlnow, curl_off_t ulnow) {
    if (abandoned.load(std::memory_order_relaxed)) {
      failure = base::Error("response body closed");
      return false;
    }
    if (ctx.Done()) {
      failure = failWrap(ctx.Err().value_or(ContextCanceledError()));
      return false;
    }
    const auto now = Clock::now();
    if (dlnow != lastDl || ulnow != lastUl) {
      lastDl = dlnow;
      lastUl = ulnow;
      lastMove = now;
    }
    // A peer that holds up an attempt fails it; a request that may go again goes again (its body
    // is held, or it would not be repeatable).
    if (now - lastMove > opt.stallTimeout) {
      failure =
          fail(fmt::format("transfer stalled: no data moved for {} ms", opt.stallTimeout.count()));
      retryable = true;
      return false;
    }
    curl_off_t preUs = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &preUs);
    // libcurl 7.88 leaves the connect time at 0 until the TLS handshake is done too; the peer's
    // port is known once TCP is connected, and the pre-transfer time once the handshake is over
    // (at once on a reused connection).
    if (tls && preUs == 0) {
      long port = 0;
      if (!tcpConnectedAt && curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
          port > 0) {
        tcpConnectedAt = now;
      }
      if (tcpConnectedAt && now - *tcpConnectedAt > opt.tlsHandshakeTimeout) {
        failure = fail("TLS handshake timeout");
        return false;
      }
    }
    // The whole header block is due by its deadline, however it trickles in.
    if (!headersDone) {
      if (!requestSentAt && preUs > 0 && ulnow >= body.size()) requestSentAt = now;
      if (requestSentAt && now - *requestSentAt > opt.responseHeaderTimeout) {
        failure = fail("timeout awaiting response headers");
        retryable = true;
        return false;
      }
      return true;
    }
    // A write's whole answer is due by the same deadline: a body that comes in bursts just above
    // the floor rate would hold the writer for as long as its announced length lasts. Like a late
    // header block, it fails the attempt.
    if (req.wholeAnswerDue) {
      if (!requestSentAt) requestSentAt = now;  // an answer that came before the whole request
      if (now - *requestSentAt > opt.responseHeaderTimeout) {
        failure = fail(fmt::format("the answer was not complete {} ms after the request",
                                   opt.responseHeaderTimeout.count()));
        retryable = true;
        return false;
      }
    }
    if (windowStart && now - *windowStart >= opt.bodyRateWindow) {
      const auto due =
          static_cast<std::int64_t>(static_cast<double>(opt.bodyMinRate) *
                                    std::chrono::duration<double>(opt.bodyRateWindow).count());
      if (bodyBytes - windowBytes < due) {
        failure = fail(fmt::format("response body slower than {} bytes/s", opt.bodyMinRate));
        retryable = true;
        return false;
      }
      windowStart = now;
      windowBytes = bodyBytes;
    }
    return true;
  }

  base::Result<void> setup() {
    h = impl.acquire();
    if (h == nullptr) return base::fail("out of memory");
    const bool https =
        req.url.size() >= 8 && lowerAscii(std::string_view(req.url).substr(0, 8)) == "https://";
    tls = https;
    const ProxyChoice& proxy = https ? impl.httpsProxy : impl.httpProxy;

    curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.keepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.keepAlive.count()));
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, opt.maxIdleConnections);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idleConnectionTimeout.count()));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(opt.expectContinueTimeout.count()));
    // Always set, so that libcurl does not read the environment itself (it would skip HTTP_PROXY).
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!opt.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.caFile.c_str());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

    // Request body.
    if (const auto* s = std::get_if<std::string>(&req.body)) {
      body = RequestBody(*s);
    } else if (const auto* r = std::get_if<ReaderBody>(&req.body)) {
      if (r->reader == nullptr) return std::unexpected(InvalidReaderError());
      if (r->size < 0) return std::unexpected(fail(fmt::format("invalid body size {}", r->size)));
      body = RequestBody(*r);
    }
    const bool hasBody = !std::holds_alternative<std::monostate>(req.body);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
    bool isPost = false;
    if (req.method == "GET" && !hasBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
      isPost = true;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Request headers.
    for (const auto& [name, value] : req.headers) {
      if (!IsToken(name))
        return std::unexpected(fail(fmt::format("invalid header name \"{}\"", name)));
      if (!IsSafeHeaderValue(value))
        return std::unexpected(fail(fmt::format("invalid value of header \"{}\"", name)));
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(headerList, line.c_str());
      if (next == nullptr) return base::fail("out of memory");
      headerList = next;
    }
    auto add = [&](const char* line) {
      if (curl_slist* next = curl_slist_append(headerList, line); next != nullptr)
        headerList = next;
    };
    if (isPost && !FindHeader(req.headers, "Content-Type")) add("Content-Type:");
    if (!req.expectContinue && hasBody) add("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
    return {};
  }

  base::Result<void> perform() {
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
      if (!headersDone) {
        retryable = true;
        return std::unexpected(fail("no response"));
      }
      return {};
    }
    if (failure) return std::unexpected(*failure);
    // The connection failed, or ended before the whole answer: worth another attempt. What the
    // watchdog, the context, the reader or the sink ended (failure set above) is not, nor a
    // connection that timed out: a peer that holds it up would hold each attempt as long.
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_SSL_CONNECT_ERROR:
        retryable = true;
        break;
      default:
        break;
    }
    const std::string why = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
    return std::unexpected(fail(why));
  }
};

// The body of a response that Open returned, filled by the transfer thread.
class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<Session> session, const Context& ctx, const Request& req)
      : session_(std::move(session)), ctx_(ctx), req_(req) {}

  ~StreamImpl() override { (void)Close(); }

  base::Result<void> start(Session::Impl& impl) {
    transfer_.reset(new Transfer{*session_, impl, session_->options(), ctx_, req_, {}, {}});
    auto& t = *transfer_;
    t.sink = [this](std::string_view data) { return push(data); };
    t.onHeaders = [this] {
      std::lock_guard lk(mu_);
      status_ = transfer_->status;
      reason_ = transfer_->reason;
      headers_ = transfer_->headers;
      headersReady_ = true;
      cv_.notify_all();
    };
    if (auto ok = t.setup(); !ok) {
      transfer_.reset();
      return ok;
    }
    thread_ = std::thread([this] {
      auto r = transfer_->perform();
      std::lock_guard lk(mu_);
      outcome_ = std::move(r);
      finished_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return headersReady_ || finished_; });
    if (!headersReady_) {
      auto err = outcome_ ? base::Error("no response") : outcome_.error();
      lk.unlock();
      thread_.join();
      retryable_ = transfer_->retryable;
      transfer_.reset();
      return std::unexpected(err);
    }
    return {};
  }

  // After a failed start: whether the connection failed before any answer came.
  bool retryable() const { return retryable_; }

  long status() const override { return status_; }
  const std::string& reason() const override { return reason_; }
  const Headers& headers() const override { return headers_; }

  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pos_ < buffer_.size() || finished_ || closed_; });
    if (closed_) return base::fail("read of a closed response body");
    if (pos_ < buffer_.size()) {
      const std::size_t n = std::min(buf.size(), buffer_.size() - pos_);
      std::memcpy(buf.data(), buffer_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      cv_.notify_all();
      return n;
    }
    if (!outcome_) return std::unexpected(outcome_.error());
    return 0;
  }

  base::Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      if (transfer_) transfer_->abandoned = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    transfer_.reset();
    return {};
  }

 private:
  base::Result<void> push(std::string_view data) {
    std::unique_lock lk(mu_);
    // Waiting for the reader is no stall; the watchdog's clock restarts after the wait.
    while (buffer_.size() - pos_ >= kStreamBuffer && !closed_) {
      if (ctx_.Done())
        return std::unexpected(transfer_->failWrap(ctx_.Err().value_or(ContextCanceledError())));
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    if (closed_) return base::fail("response body closed");
    buffer_.append(data);
    cv_.notify_all();
    return {};
  }

  std::shared_ptr<Session> session_;
  Context ctx_;
  Request req_;
  std::unique_ptr<Transfer> transfer_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool headersReady_ = false;
  bool finished_ = false;
  bool closed_ = false;
  base::Result<void> outcome_;
  long status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool retryable_ = false;
};

// Waits before attempt `attempt` + 1; fails when the context ends first.
base::Result<void> backoff(const Session& session, const Context& ctx, const Request& req,
                           int attempt) {
  if (ctx.WaitFor(RetryDelay(session.options().retry, attempt))) {
    return std::unexpected(
        base::Error(session.redact(fmt::format("{} \"{}\": {}", req.method, urlForError(req.url),
                                               ctx.Err().value_or(ContextCanceledError()).text())),
                    ctx.Err().value_or(ContextCanceledError())));
  }
  return {};
}

// Reads what is left of a refused answer, within bounds, so that its connection can be reused.
void discard(Stream& s) {
  char buf[8192];
  for (std::size_t total = 0; total < 64 * 1024;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)s.Close();
}

}  // namespace

namespace {
// A collected body at least this large hands its memory back when it goes: the allocator would
// keep the pages of a large read for later, far beyond what the next answers need.
constexpr std::size_t kLargeBody = 1u << 20;
}  // namespace

Response::~Response() {
  if (body.capacity() < kLargeBody) return;
  std::string().swap(body);
  base::giveBackFreeMemory();
}

base::Result<Response> Session::Do(const Context& ctx, const Request& req) {
  const bool again = Repeatable(req);
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    auto r = doOnce(ctx, req, retryable);
    if (r) retryable = RetryableResponse(r->status, r->body);
    if (!again || !retryable || attempt >= options_.retry.attempts) return r;
    if (auto ok = backoff(*this, ctx, req, attempt); !ok) return std::unexpected(ok.error());
  }
}

base::Result<Response> Session::doOnce(const Context& ctx, const Request& req, bool& retryable) {
  Transfer t{*this, *impl_, options_, ctx, req, {}, {}};
  Response resp;
  t.sink = [&](std::string_view data) -> base::Result<void> {
    if (resp.body.size() + data.size() > req.maxResponseBody) {
      return std::unexpected(
          t.fail(fmt::format("response body larger than {} bytes", req.maxResponseBody)));
    }
    resp.body.append(data);
    return {};
  };
  if (auto ok = t.setup(); !ok) return std::unexpected(ok.error());
  if (ctx.Done()) return std::unexpected(t.failWrap(ctx.Err().value_or(ContextCanceledError())));
  if (auto ok = t.perform(); !ok) {
    retryable = t.retryable;
    // An answer ended at its bound, or midway, goes; so do the pages it took, however small the
    // bound: a store that answers every write so would otherwise leave them with each worker.
    if (resp.body.capacity() >= kWriteAnswerLimit / 2) {
      std::string().swap(resp.body);
      base::giveBackFreeMemory();
    }
    return std::unexpected(ok.error());
  }
  resp.status = t.status;
  resp.reason = std::move(t.reason);
  resp.headers = std::move(t.headers);
  return resp;
}

base::Result<std::unique_ptr<Stream>> Session::Open(const Context& ctx, const Request& req) {
  const bool again = Repeatable(req);
  for (int attempt = 1;; ++attempt) {
    const bool last = !again || attempt >= options_.retry.attempts;
    auto stream = std::make_unique<StreamImpl>(shared_from_this(), ctx, req);
    if (ctx.Done()) {
      return std::unexpected(
          base::Error(redact(fmt::format("{} \"{}\": {}", req.method, urlForError(req.url),
                                         ctx.Err().value_or(ContextCanceledError()).text()))));
    }
    if (auto ok = stream->start(*impl_); !ok) {
      if (last || !stream->retryable()) return std::unexpected(ok.error());
    } else if (last || !RetryableResponse(stream->status(), "")) {
      return std::unique_ptr<Stream>(std::move(stream));
    } else {
      discard(*stream);
    }
    if (auto ok = backoff(*this, ctx, req, attempt); !ok) return std::unexpected(ok.error());
  }
}

}  // namespace kelv::client::http
