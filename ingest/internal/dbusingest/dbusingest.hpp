#pragma once
// The D-Bus face of kelv-ingest towards the recorder and the command-line clients: the service
// object (create recordings, list destinations, statistics), one object per recording and one per
// open recording segment below it, their introspection documents and the process-wide counters.
//
// Every failure answers org.freedesktop.DBus.Error.Failed with the error's text; arguments of the
// wrong types are refused by the D-Bus layer before any code here runs.
//
// Each object's methods stand in a file of its own: recording_uploader.* (the service object),
// dbus_recording.* and dbus_recording_segment.*; counters.* holds the figures they share, this
// header and documents.cpp the interface names, the documents and the object paths.

#include <string>
#include <string_view>

#include "ingest/internal/dbusingest/counters.hpp"
#include "ingest/internal/dbusingest/dbus_recording.hpp"
#include "ingest/internal/dbusingest/dbus_recording_segment.hpp"
#include "ingest/internal/dbusingest/recording_uploader.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

inline constexpr std::string_view kServicePath = "/com/quarn/kelv/ingest";
inline constexpr std::string_view kServiceInterface = "com.quarn.kelv.ingest1";
inline constexpr std::string_view kRecordingInterface = "com.quarn.kelv.ingest.recording1";
inline constexpr std::string_view kSegmentInterface = "com.quarn.kelv.ingest.segment1";
inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view kUnknownMethodText = "Unknown / invalid method";

// The interface documents as the objects announce them.
extern const std::string kServiceDocument;
extern const std::string kRecordingDocument;
extern const std::string kSegmentDocument;

// "<node> " + document + "\n\t" + the Introspectable block + "</node> ".
std::string IntrospectionDocument(std::string_view interfaceDocument);
// Exports org.freedesktop.DBus.Introspectable at exactly `path`, answering that document.
base::Result<dbus::ExportHandle> DbusAddIntrospection(dbus::Connection& bus,
                                                      std::string_view interfaceDocument,
                                                      const std::string& path);

// The last level of an id, with everything but [A-Za-z0-9_/] deleted; "" becomes ".", an id of
// slashes only becomes "/".
std::string SanitizeDbusObjectPathComponent(std::string_view id);

}  // namespace kelv::ingest::dbusingest
