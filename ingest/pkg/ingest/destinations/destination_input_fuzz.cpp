// Outside input of the destinations: the first byte picks the reader, the rest is its input —
// a token service reply, an expiry, a proxy URL, a destination file name, a proxy file or a
// destination file / create request.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/pkg/ingest/auth/quarn_auth.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    kelv::ingest::SetLogger(
        std::make_shared<kelv::logger::SystemdLogger>(kelv::logger::Level::None));
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)kelv::ingest::DecodeTokenResponse(in);
      break;
    case 1:
      if (auto t = kelv::ingest::ParseRfc3339(in)) {
        (void)kelv::ingest::FormatInstant(*t);
        (void)kelv::ingest::RenewalInterval(
            kelv::ingest::Remaining(*t, std::chrono::system_clock::now()));
      }
      break;
    case 2:
      (void)kelv::ingest::ValidateProxyUrl(in);
      (void)kelv::ingest::RedactProxy(in);
      (void)kelv::ingest::ScrubSecrets(in, {"sig"});
      break;
    case 3:
      if (auto d = kelv::ingest::DecodeDestinationFileName(in))
        (void)kelv::ingest::EncodeDestinationFileName(*d);
      break;
    case 4: {
      auto doc = nlohmann::json::parse(in, nullptr, false);
      kelv::ingest::ParamsDestinationAzureWithQuarnAuth q;
      kelv::ingest::DestinationFileParams f;
      (void)kelv::ingest::GetDestinationParam(doc, q);
      (void)kelv::ingest::GetDestinationParam(doc, f);
      break;
    }
  }
  return 0;
}
