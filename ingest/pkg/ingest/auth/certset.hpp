#pragma once
// The device's certificate-set service (com.quarn.Morvane on the system bus): a certificate-
// authenticated destination owns the set named by its id, whose directory holds its client
// certificate. Every call opens a connection of its own and closes it on every way out.

#include <string>

#include "libs/base/error.hpp"

namespace kelv::ingest {

// Success also when the set exists already.
base::Result<void> CreateCertSet(const std::string& name);
base::Result<void> DeleteCertSet(const std::string& name);
// The directory of the set's files.
base::Result<std::string> GetCertSetPath(const std::string& name);

}  // namespace kelv::ingest
