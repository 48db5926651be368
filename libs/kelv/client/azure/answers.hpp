#pragma once
// What the Blob service answers in XML: container and blob listings and error bodies, read with
// pugixml. Also the rules for metadata names, which the service holds to C# identifiers.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"

namespace kelv::client::azure {

struct ContainerPage {
  std::vector<std::string> names;
  std::string nextMarker;  // empty on the last page
};

struct BlobPage {
  std::vector<ObjectInfo> blobs;      // metadata names lower-cased
  std::vector<std::string> prefixes;  // of a listing with a delimiter, each ending in it
  std::string nextMarker;
};

base::Result<ContainerPage> ParseContainerPage(std::string_view xml);
base::Result<BlobPage> ParseBlobPage(std::string_view xml);

// <Error><Code>…</Code><Message>…</Message></Error>; empty fields when the body is not one.
struct ServiceError {
  std::string code;
  std::string message;
};
ServiceError ParseServiceError(std::string_view xml);

// The header name part of a metadata name: a name that starts with a digit gets a leading "_"
// (the service refuses it otherwise, and track ids are often digits); any other name must be
// [A-Za-z_][A-Za-z0-9_]*.
base::Result<std::string> MetadataName(std::string_view name);
// A value that cannot break the header block: no CR, LF or NUL.
base::Result<void> CheckMetadataValue(std::string_view name, std::string_view value);

}  // namespace kelv::client::azure
