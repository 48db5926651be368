#pragma once
// The logger of the ingest model: a journal logger at level Debug until the start-up installs the
// configured one.

#include <memory>

#include "libs/kelv/logger/logger.hpp"

namespace kelv::ingest {

kelv::logger::ModuleLogger& Log();

inline void SetLogger(std::shared_ptr<kelv::logger::Logger> logger) {
  Log().Install(std::move(logger));
}

}  // namespace kelv::ingest
