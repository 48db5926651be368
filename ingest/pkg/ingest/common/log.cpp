#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest {

kelv::logger::ModuleLogger& Log() {
  // Never destroyed: detached worker and call threads may still log while the process ends.
  static auto* logger = new kelv::logger::ModuleLogger(kelv::logger::Level::Debug);
  return *logger;
}

}  // namespace kelv::ingest
