/*
 * Hands out one shared debug-level logger, built on the first call.
 */
#include "ingest/pkg/ingest/log.hpp"

namespace ingest {

kelv::logger::ModuleLogger& Log() {
  static kelv::logger::ModuleLogger logger(kelv::logger::Level::Debug);
  return logger;
}

}  // namespace ingest
