// Any byte string: parsing never crashes, and an accepted time printed in UTC parses back to the
// same instant with seventeen-digit and twenty-character forms.
#include "ingest/pkg/kelvtimestamp/kelvtimestamp.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  kelvtimestamp::Time t = kelvtimestamp::ParseQuiet(text, &why);
  if (!why.empty()) {
    if (!t.IsZero()) std::abort();
    return 0;
  }
  std::string utc = kelvtimestamp::UTCTimeStampString(t);
  std::string compact = kelvtimestamp::UTCTimeStampNoSeperatorsString(t);
  if (utc.size() != 20 || compact.size() != 17) std::abort();
  std::string again;
  kelvtimestamp::Time back = kelvtimestamp::ParseQuiet(utc, &again);
  if (!again.empty() || back.instant != t.instant) std::abort();
  return 0;
}
