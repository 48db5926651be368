// Feeds arbitrary bytes to every reader of service answers: the XML listings and error bodies, and
// the Avro container of a query answer.
#include "libs/kelv/client/azure/answers.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/kelv/client/azure/query_answer.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_HAVE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_HAVE_LSAN 1
#endif
#ifdef KV_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// avro-c allocates what a length in the data says before it reads the bytes; a length past what
// can be had must come back as its "Cannot allocate" error, as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kelv::client::azure::ParseBlobPage(in);
  (void)kelv::client::azure::ParseContainerPage(in);
  (void)kelv::client::azure::ParseServiceError(in);
  {
    // avro-c 1.11 loses memory on some malformed schemas and containers (a schema naming one
    // record twice, for one); what is looked for here are crashes and undefined behaviour.
#ifdef KV_HAVE_LSAN
    __lsan::ScopedDisabler noLeakCheck;
#endif
    if (auto a = kelv::client::azure::QueryAnswer::Open(std::string(in))) (void)a->ReadResultData();
  }
  return 0;
}
