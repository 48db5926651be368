/*
 * Answers HTTP requests for the files of one folder. The handler from web_ui_handler starts
 * serve_web_ui, which decodes and checks the path and tries the shared cache on the calling
 * thread. On a miss it sends open_and_answer to the blocking pool, where the file is opened,
 * checked and read, and a small one is offered to the cache. Both ways get status and headers from
 * answer_headers, so a held file and one on disk answer alike. The body carries an offset and a
 * length plus either the whole held bytes or a descriptor with the first chunk.
 */
#include "vantel-api/src/server/web_ui.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include "libs/base/error.hpp"
#include "vantel-api/src/server/file_cache.hpp"
#include "vantel-api/src/util/percent.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::server {
namespace {

namespace http = router::http;
using router::Response;

// Indexed by tm_wday, which counts from Sunday. HTTP dates use these English names whatever the
// locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Used in both directions: http_date indexes it by tm_mon, and the index that DateReader::name
// finds goes to to_time as tm_mon.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the IMF-fixdate form in UTC: 1577934245 becomes "Thu, 02 Jan 2020 03:04:05 GMT". If-Range
// is compared with this text character by character, so a change of format also changes which
// ranges are honoured.
std::string http_date(std::time_t t) {
  std::tm g{};
  ::gmtime_r(&t, &g);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<std::size_t>(g.tm_wday)], g.tm_mday,
                     kMonths[static_cast<std::size_t>(g.tm_mon)], g.tm_year + 1900, g.tm_hour,
                     g.tm_min, g.tm_sec);
}

constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Reads an HTTP date field by field, without allocating.
class DateReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit DateReader(std::string_view s) : s_(s) {}
  // Moves on only after a match. A failed try leaves the position as it was, which lets name() try
  // one entry after another and the asctime day test for an optional space.
  bool literal(std::string_view text) {
    if (!s_.substr(at_).starts_with(text)) return false;
    at_ += text.size();
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> digits(std::size_t width) {
    // at_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - at_ < width) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = s_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at_ += width;
    return v;
  }
  // Returns the index of the first entry that matches here. Index 0 (Sunday, January) still counts
  // as found, because callers test the optional and not the number. "Sunday, " matches "Sun" in
  // kDays, and it is the ", " expected next that rejects the form.
  template <std::size_t N>
  std::optional<int> name(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Without this check a date followed by other text would pass.
  bool done() const { return at_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Takes a month counted from 0 and a full year. The day is checked against 31 and not against the
// month: timegm carries the surplus over, so 31 February 2020 becomes 2 March. Second 60 is let
// through for leap seconds.
std::optional<std::time_t> to_time(int year, int month, int day, int h, int m, int sec) {
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm t{};
  t.tm_mday = day;
  t.tm_mon = month;
  t.tm_year = year - 1900;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return ::timegm(&t);
}

// "08:49:37"
bool read_clock(DateReader& r, std::optional<int>& h, std::optional<int>& m,
                std::optional<int>& sec) {
  // The outputs are filled one by one, so after a false return some may be set and the caller must
  // not use them.
  h = r.digits(2);
  if (!h || !r.literal(":")) return false;
  m = r.digits(2);
  if (!m || !r.literal(":")) return false;
  sec = r.digits(2);
  return sec.has_value();
}

// The three forms a recipient must accept (RFC 7231, 7.1.1.1): IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") and the asctime form ("Sun Nov  6 08:49:37 1994"). Anything else counts as absent.
std::optional<std::time_t> parse_http_date(std::string_view s) {
  // Shared by the three attempts. A failed one may leave values behind, but a form is used only
  // after its own chain has set all six again.
  std::optional<int> day, month, year, h, m, sec;
  {
    // A new reader for each form starts again at the first character. The chain reads strictly
    // from left to right, so its order is the format. The weekday must be a known name but is not
    // compared with the date.
    DateReader r(s);
    if (r.name(kDays) && r.literal(", ") && (day = r.digits(2)) && r.literal(" ") &&
        (month = r.name(kMonths)) && r.literal(" ") && (year = r.digits(4)) && r.literal(" ") &&
        read_clock(r, h, m, sec) && r.literal(" GMT") && r.done()) {
      return to_time(*year, *month, *day, *h, *m, *sec);
    }
  }
  {
    DateReader r(s);
    if (r.name(kLongDays) && r.literal(", ") && (day = r.digits(2)) && r.literal("-") &&
        (month = r.name(kMonths)) && r.literal("-") && (year = r.digits(2)) && r.literal(" ") &&
        read_clock(r, h, m, sec) && r.literal(" GMT") && r.done()) {
      // A two-digit year more than 50 years ahead is the latest past year of those digits.
      std::time_t now = std::time(nullptr);
      std::tm today{};
      ::gmtime_r(&now, &today);
      const int this_year = today.tm_year + 1900;
      // Puts the two digits into the current century first. If this year is 2025, "94" gives 2094,
      // which is past 2075 and becomes 1994, while "31" stays 2031.
      int full = this_year - this_year % 100 + *year;
      if (full > this_year + 50) full -= 100;
      return to_time(full, *month, *day, *h, *m, *sec);
    }
  }
  {
    DateReader r(s);
    if (r.name(kDays) && r.literal(" ") && (month = r.name(kMonths)) && r.literal(" ")) {
      // asctime pads the day with a space. In "Nov  6" a second space follows the separator and
      // one digit is read; in "Nov 16" two digits are read; "Jan 2" with a single space fails.
      day = r.literal(" ") ? r.digits(1) : r.digits(2);
      if (day && r.literal(" ") && read_clock(r, h, m, sec) && r.literal(" ") &&
          (year = r.digits(4)) && r.done()) {
        return to_time(*year, *month, *day, *h, *m, *sec);
      }
    }
  }
  // An absent header arrives as an empty text and ends here too, so it sets no condition.
  return std::nullopt;
}

// Both ends are included: 0 to 9 is ten bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
// Unsatisfiable: 416. Ignore: the header is malformed or asks for several ranges, and the whole
// file is sent.
struct RangeOutcome {
  enum class Kind { Ignore, Satisfiable, Unsatisfiable } kind = Kind::Ignore;
  ByteRange range;
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. A longer number counts as malformed.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// For a satisfiable range first <= last < length holds, which the length computation in
// answer_headers relies on. With 100 bytes, "0-9" gives 0 to 9, "90-" gives 90 to 99, "-5" gives
// 95 to 99 and "200-300" is unsatisfiable.
RangeOutcome parse_range(std::string_view header, std::uint64_t length) {
  RangeOutcome out;
  if (!header.starts_with("bytes=")) return out;
  std::string_view ranges = header.substr(6);
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return out;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return out;
  const std::string_view a = ranges.substr(0, dash);
  const std::string_view b = ranges.substr(dash + 1);
  // No first position: the number counts bytes from the end. "-500" of a 100-byte file is cut to
  // 100 and sends it whole; a lone "-" has no number and is ignored.
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n) return out;
    // Must come before length - 1, which would wrap for an empty file.
    if (*n == 0 || length == 0) return {RangeOutcome::Kind::Unsatisfiable, {}};
    const std::uint64_t take = std::min(*n, length);
    return {RangeOutcome::Kind::Satisfiable, {length - take, length - 1}};
  }
  auto first = parse_u64(a);
  if (!first) return out;
  std::uint64_t last = length == 0 ? 0 : length - 1;
  if (!b.empty()) {
    auto l = parse_u64(b);
    // Compared before the end is cut to the file, so "9-5" is ignored as malformed, while
    // "200-300" of 100 bytes gets through to the check below and gives 416.
    if (!l || *l < *first) return out;
    last = std::min(*l, last);
  }
  // Also catches any first position in an empty file, for which last is just a placeholder 0.
  if (*first >= length) return {RangeOutcome::Kind::Unsatisfiable, {}};
  return {RangeOutcome::Kind::Satisfiable, {*first, last}};
}

// Errors answered with 404. A denied permission is among them, so it looks like an absent file;
// anything else, such as an I/O error, becomes a 500.
bool not_found_errno(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP ||
         err == ENAMETOOLONG;
}

// An absent header and an empty one both give an empty view. The view points into the message and
// is valid only as long as the field is.
std::string_view header_value(const router::RequestMessage& m, http::field f) {
  const auto it = m.find(f);
  if (it == m.end()) return {};
  return {it->value().data(), it->value().size()};
}

// The bytes of a file answer that are sent, when there are any.
struct FilePart {
  // A start and a count, unlike ByteRange: bytes 90 to 99 are offset 90 and length 10.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Status and headers of the answer for the regular file `path` whose stat is `st`: conditional
// requests and ranges. No part: the answer is complete without a body (304, 412, 416).
std::optional<FilePart> answer_headers(const router::RequestMessage& request, const struct stat& st,
                                       std::string_view path, Response& r) {
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::string last_modified = http_date(st.st_mtim.tv_sec);
  // Set before the conditions are tested, so that 304, 412 and 416 carry it too.
  r.message.set(http::field::last_modified, last_modified);
  // Tested first, so 412 wins when both conditions would apply. Only whole seconds are compared,
  // since HTTP dates have no fractions, and an equal time passes.
  if (auto since = parse_http_date(header_value(request, http::field::if_unmodified_since));
      since && st.st_mtim.tv_sec > *since) {
    r.message.result(http::status::precondition_failed);
    return std::nullopt;
  }
  // An equal time gives 304. If nanoseconds counted, a client that sends back our Last-Modified
  // would not get a 304 for a file with a fractional time.
  if (auto since = parse_http_date(header_value(request, http::field::if_modified_since));
      since && st.st_mtim.tv_sec <= *since) {
    r.message.result(http::status::not_modified);
    return std::nullopt;
  }
  r.message.set(http::field::content_type, content_type_for(path));
  r.message.set(http::field::accept_ranges, "bytes");
  RangeOutcome range;
  const std::string_view range_header = header_value(request, http::field::range);
  const std::string_view if_range = header_value(request, http::field::if_range);
  // If-Range must repeat our Last-Modified text exactly. The same moment in another date form, or
  // an entity tag, does not match, and the whole file is sent.
  if (!range_header.empty() && (if_range.empty() || if_range == last_modified)) {
    range = parse_range(range_header, length);
  }
  FilePart part;
  switch (range.kind) {
    case RangeOutcome::Kind::Unsatisfiable:
      r.message.result(http::status::range_not_satisfiable);
      r.message.set(http::field::content_range, fmt::format("bytes */{}", length));
      r.message.erase(http::field::content_type);
      return std::nullopt;
    case RangeOutcome::Kind::Satisfiable:
      r.message.result(http::status::partial_content);
      r.message.set(http::field::content_range,
                    fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, length));
      part.offset = range.range.first;
      // last is included, hence the + 1: 90 to 99 is 10 bytes.
      part.length = range.range.last - range.range.first + 1;
      break;
    case RangeOutcome::Kind::Ignore:
      r.message.result(http::status::ok);
      part.length = length;
      break;
  }
  // The length of the part and not of the file. It is set whatever the method, so HEAD reports the
  // size that GET would send.
  r.message.content_length(part.length);
  return part;
}

// Repeats pread, which may return less than asked for. A result below size means the file ended
// early; -1 means an error, with errno set, and drops what was read before it.
ssize_t pread_full(int fd, char* into, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Runs on the blocking pool.
Response open_and_answer(const router::RequestMessage& request, std::string path, bool wants_folder,
                         std::string_view request_path, FileCache& cache) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, as a later call may change errno.
    const int err = errno;
    if (not_found_errno(err)) return router::empty_response(http::status::not_found);
    return handle_static_error(base::Error::systemText(err));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!wants_folder) {
      Response r = router::empty_response(http::status::temporary_redirect);
      // 307 keeps the method. The slash matters to the browser: without it, relative links in the
      // index page would resolve against the parent folder.
      r.message.set(http::field::location, std::string(request_path) + "/");
      return r;
    }
    // st still describes the folder here; the fstat below replaces it.
    path += "/index.html";
  } else if (!S_ISREG(st.st_mode)) {
    return router::empty_response(http::status::not_found);
  }
  // Only a regular file is read. A FIFO, device or socket put in its place meanwhile (or as
  // the folder's index) must not block the pool in open: O_NONBLOCK, then the kind is checked
  // on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (not_found_errno(err)) return router::empty_response(http::status::not_found);
    return handle_static_error(base::Error::systemText(err));
  }
  // Wrapped right after the open, so that the early returns below leave the descriptor to the
  // body.
  auto file = std::make_shared<router::FileBody>(fd, 0, 0);
  // Size, times and kind now come from the opened file, which may no longer be the one stat saw
  // under that path.
  if (::fstat(fd, &st) != 0) return handle_static_error(base::Error::systemText(errno));
  if (!S_ISREG(st.st_mode)) return router::empty_response(http::status::not_found);

  Response r;
  const auto part = answer_headers(request, st, path, r);
  if (!part) return r;
  file->offset = part->offset;
  file->length = part->length;
  // HEAD and empty parts need no contents, so nothing is read for them.
  if (request.method() != http::verb::head && file->length > 0) {
    if (cache.fits(st.st_size)) {
      // Small: read whole, so that the next request for it is answered from memory.
      timespec read_start{};
      ::clock_gettime(CLOCK_REALTIME, &read_start);
      // Sized for the whole file even when a range was asked for, because the cache takes complete
      // contents only; offset and length pick the part.
      auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
      const ssize_t n = pread_full(fd, bytes->data(), bytes->size(), 0);
      if (n < 0) return handle_static_error(base::Error::systemText(errno));
      struct stat after {};
      // The cache gets the stat from before and after the read and the time the read began, from
      // which it can tell whether the file was changing meanwhile.
      if (static_cast<std::size_t>(n) == bytes->size() && ::fstat(fd, &after) == 0) {
        cache.offer(path, st, after, read_start, bytes);
        // Must follow the offer, since the move empties bytes. The answer uses the bytes whether
        // or not the cache took them.
        file->held = std::move(bytes);
        ::close(file->fd);
        // The descriptor is closed and its number may soon belong to another file, so it must not
        // stay in the body.
        file->fd = -1;
      } else if (static_cast<std::uint64_t>(n) > file->offset) {
        // It shrank meanwhile: what was read goes out, then the session finds the end early.
        const auto from = static_cast<std::size_t>(file->offset);
        // For bytes 90 to 99 of a file that shrank to 95, this copies 90 to 94.
        const auto upto = std::min<std::size_t>(
            static_cast<std::size_t>(n), static_cast<std::size_t>(file->offset + file->length));
        file->first.assign(bytes->data() + from, bytes->data() + upto);
      }
    } else {
      // The first chunk is read here, beside the open, which spares the session a second trip to
      // the pool.
      file->first.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(file->length, router::kFileChunk)));
      const ssize_t n = pread_full(fd, file->first.data(), file->first.size(), file->offset);
      if (n < 0) return handle_static_error(base::Error::systemText(errno));
      // Drops the unfilled rest if the file ended before the chunk did.
      file->first.resize(static_cast<std::size_t>(n));
    }
  }
  r.file = std::move(file);
  return r;
}

// Answers from the cache on the calling thread when the file is held and unchanged.
std::optional<Response> answer_from_cache(const router::RequestMessage& request,
                                          const std::string& path, bool wants_folder,
                                          FileCache& cache) {
  // No hit means no answer here, and the caller goes to the pool. Conditions and ranges are still
  // worked out for this request, from the stat held with the bytes.
  auto hit = cache.find(path, wants_folder);
  if (!hit) return std::nullopt;
  Response r;
  const auto part = answer_headers(request, hit->st, hit->path, r);
  if (!part) return r;
  // -1: there is no descriptor behind this body, only the held bytes.
  auto file = std::make_shared<router::FileBody>(-1, part->offset, part->length);
  file->held = std::move(hit->bytes);
  r.file = std::move(file);
  return r;
}

}  // namespace

std::string_view content_type_for(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"css", "text/css"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},   {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain"},        {"md", "text/markdown"},
      {"xml", "text/xml"},         {"yaml", "text/x-yaml"},      {"yml", "text/x-yaml"},
      {"csv", "text/csv"},         {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},     {"webp", "image/webp"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"pdf", "application/pdf"},  {"wasm", "application/wasm"}, {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // No dot, or just a leading one as in ".hidden": there is no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Response handle_static_error(std::string_view error_text) {
  return router::text_response(http::status::internal_server_error, "text/plain; charset=utf-8",
                               "Unhandled internal error: " + std::string(error_text));
}

namespace {

// request and folder are references used across a co_await, so the caller must keep both alive
// until the answer is ready. The cache is shared by value and stays alive by itself.
router::asio::awaitable<Response> serve_web_ui(router::RouteRequest& request,
                                               const std::string& folder,
                                               router::BlockingExecutor blocking,
                                               std::shared_ptr<FileCache> cache) {
  // The whole path is decoded before it is split, so "%2F" and "%2e%2e" cannot hide a step
  // out of the folder.
  const std::string decoded = util::percent_decode(request.path);
  // A NUL would end the path early in c_str(), so the name opened would differ from the name
  // checked.
  if (!util::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) {
    co_return router::empty_response(http::status::not_found);
  }
  std::string relative;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Refused and not resolved, even where the path would end inside the folder again.
    if (segment == "..") co_return router::empty_response(http::status::not_found);
    // Empty and "." segments are dropped: "//a/./b/" becomes "/a/b", and "/" becomes an empty
    // path, which means the folder itself.
    if (!segment.empty() && segment != ".") {
      relative += '/';
      relative += segment;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Taken from the path before decoding, since relative has lost its final slash. It matters for
  // folders only; a file is served with or without it.
  const bool wants_folder = request.path.ends_with('/');
  std::string path = folder + relative;
  if (auto cached = answer_from_cache(request.message, path, wants_folder, *cache)) {
    co_return std::move(*cached);
  }
  const std::string_view target(request.message.target().data(), request.message.target().size());
  // The redirect needs the path as the client sent it, including the mount prefix that
  // request.path lacks.
  std::string request_path(router::target_path(target));
  const router::RequestMessage& message = request.message;
  // Built before the co_await: g++ 12 mishandles lambda temporaries inside co_await expressions.
  std::function<Response()> job = [&message, path = std::move(path), wants_folder, request_path,
                                   cache]() {
    return open_and_answer(message, path, wants_folder, request_path, *cache);
  };
  // The job holds message by reference. That works because this coroutine waits here, with the
  // request alive, until the job is done.
  co_return co_await router::run_blocking<Response>(blocking, std::move(job));
}

}  // namespace

// Each call makes a cache of its own, shared by the requests of the returned handler.
router::Handler web_ui_handler(std::string folder, router::BlockingExecutor blocking) {
  // Room for the small files of a typical web UI; the rest is read from disk each time.
  return web_ui_handler(
      std::move(folder), std::move(blocking),
      std::make_shared<FileCache>(256 * 1024, router::kFileChunk, std::chrono::seconds(1)));
}

router::Handler web_ui_handler(std::string folder, router::BlockingExecutor blocking,
                               std::shared_ptr<FileCache> cache) {
  // serve_web_ui gets the captured folder by reference, so the handler must outlive the answers it
  // has started.
  return [folder = std::move(folder), blocking, cache](router::RouteRequest& request) {
    return serve_web_ui(request, folder, blocking, cache);
  };
}

}  // namespace vantel_api::server
