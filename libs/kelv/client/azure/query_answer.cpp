#include "libs/kelv/client/azure/query_answer.hpp"

#include <zlib.h>

#include <avro.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace kelv::client::azure {
namespace {

constexpr std::string_view kNamespace = "com.microsoft.azure.storage.queryBlobContents";

std::string avroText() {
  const char* e = avro_strerror();
  return e != nullptr && *e != '\0' ? e : "unknown avro error";
}

std::string fullName(avro_schema_t s) {
  const char* ns = avro_schema_namespace(s);
  const char* name = avro_schema_name(s);
  std::string out = ns != nullptr ? ns : "";
  if (!out.empty()) out += '.';
  out += name != nullptr ? name : "";
  return out;
}

base::Result<std::string> stringField(avro_value_t* rec, const char* name) {
  avro_value_t f;
  if (avro_value_get_by_name(rec, name, &f, nullptr) != 0) return std::string();
  const char* s = nullptr;
  size_t n = 0;
  if (avro_value_get_string(&f, &s, &n) != 0) return std::string();
  return std::string(s, n > 0 ? n - 1 : 0);  // the size counts the closing NUL
}

// avro-c leaks what it allocated when opening a container fails, so what its open reads is checked
// here first: magic, the metadata map (blocks of key and value byte strings, up to a zero count),
// a schema that parses, the codec (null or deflate, what the service sends), the 16-byte sync
// marker, and the frame of the first block (record count, size, bytes that inflate).
// avro-c allocates what a length in the data says before it reads the bytes, so a broken or
// hostile answer could make it ask for gigabytes. While it reads an answer, no single allocation
// may be larger than the answer could hold: beyond that it gets nothing and reports its
// "Cannot allocate" error.
thread_local std::size_t tAllocationCap = SIZE_MAX;

void* cappedAllocator(void*, void* ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (nsize > tAllocationCap) return nullptr;
  return std::realloc(ptr, nsize);
}

class AllocationCap {
 public:
  explicit AllocationCap(std::size_t answerSize) {
    static std::once_flag once;
    std::call_once(once, [] { avro_set_allocator(&cappedAllocator, nullptr); });
    // Deflated blocks grow when inflated; 64 times the answer covers any CSV the service sends.
    tAllocationCap =
        std::min<std::size_t>(answerSize, std::size_t{16} << 20) * 64 + (std::size_t{1} << 20);
  }
  ~AllocationCap() { tAllocationCap = SIZE_MAX; }
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;
};

class HeaderCheck {
 public:
  explicit HeaderCheck(std::string_view b) : b_(b) {}

  std::optional<std::string> fault() {
    if (!b_.starts_with(std::string_view("Obj\x01", 4)))
      return "it does not start with the avro magic";
    pos_ = 4;
    std::string schema, codec = "null";
    std::set<std::string> keys;
    for (;;) {
      auto count = varlong();
      if (!count) return "its header is cut short";
      if (*count == 0) break;
      if (*count < 0) {
        if (*count == INT64_MIN || !varlong())
          return "its header is cut short";  // the block's size in bytes
        *count = -*count;
      }
      for (std::int64_t i = 0; i < *count; ++i) {
        auto key = bytes();
        auto val = key ? bytes() : std::nullopt;
        if (!val) return "its header is cut short";
        if (!keys.insert(*key).second)
          return "its header repeats the key \"" + key->substr(0, 32) + "\"";
        if (*key == "avro.schema") schema = *val;
        if (*key == "avro.codec") codec = *val;
      }
    }
    if (b_.size() - pos_ < 16) return "its header is cut short";
    pos_ += 16;
    if (codec != "null" && codec != "deflate") {
      return "codec \"" + codec.substr(0, 32) + "\" is not supported";
    }
    avro_schema_t s = nullptr;
    if (schema.empty() || avro_schema_from_json_length(schema.data(), schema.size(), &s) != 0) {
      return "its schema cannot be read";
    }
    avro_schema_decref(s);
    if (pos_ == b_.size()) return std::nullopt;  // no block at all
    auto count = varlong();
    auto block = count && *count >= 0 ? bytes() : std::nullopt;
    if (!block) return "its first block is cut short";
    if (codec == "deflate" && !inflates(*block)) return "its first block does not inflate";
    return std::nullopt;
  }

 private:
  std::optional<std::int64_t> varlong() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(b_[pos_++]);
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    return std::nullopt;
  }
  std::optional<std::string> bytes() {
    auto n = varlong();
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > b_.size() - pos_) return std::nullopt;
    std::string out(b_.substr(pos_, static_cast<std::size_t>(*n)));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }

  static bool inflates(const std::string& raw) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    unsigned char out[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ends before the stream does
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
  }

  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace

struct QueryAnswer::Impl {
  std::string body;
  avro_file_reader_t reader = nullptr;
  avro_schema_t schema = nullptr;
  avro_value_iface_t* iface = nullptr;

  ~Impl() {
    if (iface != nullptr) avro_value_iface_decref(iface);
    if (schema != nullptr) avro_schema_decref(schema);
    if (reader != nullptr) avro_file_reader_close(reader);
  }
};

QueryAnswer::QueryAnswer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QueryAnswer::QueryAnswer(QueryAnswer&&) noexcept = default;
QueryAnswer& QueryAnswer::operator=(QueryAnswer&&) noexcept = default;
QueryAnswer::~QueryAnswer() = default;

base::Result<QueryAnswer> QueryAnswer::Open(std::string body) {
  auto impl = std::make_unique<Impl>();
  impl->body = std::move(body);
  if (impl->body.empty())
    return base::fail("query answer is not an avro container: the answer is empty");
  const AllocationCap cap(impl->body.size());
  if (auto fault = HeaderCheck(impl->body).fault()) {
    return base::fail("query answer is not an avro container: " + *fault);
  }
  FILE* f = fmemopen(impl->body.data(), impl->body.size(), "rb");
  if (f == nullptr) return std::unexpected(base::Error::fromErrno("query answer", errno));
  // The reader owns the FILE from here on, also when it fails.
  if (avro_file_reader_fp(f, "query answer", 1, &impl->reader) != 0) {
    impl->reader = nullptr;
    return base::fail("query answer is not an avro container: " + avroText());
  }
  impl->schema = avro_file_reader_get_writer_schema(impl->reader);
  impl->iface = avro_generic_class_from_schema(impl->schema);
  if (impl->iface == nullptr)
    return base::fail("query answer has an unusable schema: " + avroText());
  return QueryAnswer(std::move(impl));
}

base::Result<std::string> QueryAnswer::ReadResultData() {
  const AllocationCap cap(impl_->body.size());
  avro_value_t value;
  if (avro_generic_value_new(impl_->iface, &value) != 0)
    return base::fail("query answer: " + avroText());
  struct Guard {
    avro_value_t* v;
    ~Guard() { avro_value_decref(v); }
  } guard{&value};

  std::string data;
  bool ended = false;
  for (;;) {
    const int rc = avro_file_reader_read_value(impl_->reader, &value);
    if (rc == EOF) break;
    if (rc != 0) return base::fail("query answer cannot be read: " + avroText());
    avro_value_t branch = value;
    if (avro_value_get_type(&value) == AVRO_UNION) {
      if (avro_value_get_current_branch(&value, &branch) != 0) {
        return base::fail("query answer cannot be read: " + avroText());
      }
    }
    const std::string name = fullName(avro_value_get_schema(&branch));
    if (!name.starts_with(kNamespace) || name.size() <= kNamespace.size() + 1) continue;
    const std::string_view local = std::string_view(name).substr(kNamespace.size() + 1);
    if (local == "resultData") {
      avro_value_t f;
      const void* bytes = nullptr;
      size_t n = 0;
      if (avro_value_get_by_name(&branch, "data", &f, nullptr) == 0 &&
          avro_value_get_bytes(&f, &bytes, &n) == 0) {
        data.append(static_cast<const char*>(bytes), n);
      }
    } else if (local == "error") {
      avro_value_t f;
      int fatal = 0;
      if (avro_value_get_by_name(&branch, "fatal", &f, nullptr) == 0)
        avro_value_get_boolean(&f, &fatal);
      if (fatal != 0) {
        auto en = stringField(&branch, "name");
        auto ed = stringField(&branch, "description");
        return base::failf("query failed: {}: {}", en.value_or(""), ed.value_or(""));
      }
    } else if (local == "end") {
      ended = true;
    }
  }
  if (!ended) return base::fail("query answer is cut short: it ends before its end record");
  return data;
}

}  // namespace kelv::client::azure
