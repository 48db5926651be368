// The introspection documents of the three interfaces. The segment document starts with a line
// break and a tab; AddChunk and AddChunkFd announce two outputs although their replies carry one
// boolean: recorders were written against these documents, so they stay as they are.
#include "ingest/internal/dbusingest/dbusingest.hpp"

namespace kelv::ingest::dbusingest {

// Holds the XML that describes the service, recording and segment interfaces to D-Bus clients, and
// turns one of these texts into a complete introspection document. The interface constants are
// fragments of one interface element each, so none can be served alone. DbusAddIntrospection
// passes a fragment through IntrospectionDocument, which adds the node element and the standard
// Introspectable interface, and exports the result at an object path. The texts are plain data
// that no handler is built from: CreateRecording's arguments s and i must be kept equal by hand to
// the signature "si" its handler is exported with.
const std::string kServiceDocument =
    "<interface name=\"com.quarn.kelv.ingest1\">\n"
    "\t\t<method name=\"CreateRecording\">\n"
    "\t\t\t<arg name=\"recordingid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"retentiontime\" type=\"i\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"recordingpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"CreateRecordingWithStorage\">\n"
    "\t\t\t<arg name=\"storageid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"recordingid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"retentiontime\" type=\"i\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"recordingpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"CreateRecordingWithDestination\">\n"
    "\t\t\t<arg name=\"destinationid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"recordingid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"retentiontime\" type=\"i\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"recordingpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"ListRecordingDestinations\">\n"
    "\t\t\t<arg name=\"recordingdestinations\" type=\"as\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetStatistics\">\n"
    "\t\t\t<arg name=\"statistics\" type=\"a(ss)\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t</interface>";

// The type a(sssxba{ss}) is an array with one struct per track: three strings, a 64-bit integer, a
// boolean and a string map, in that order. D-Bus matches by position and type, so reordering
// fields changes the call.
const std::string kRecordingDocument =
    "<interface name=\"com.quarn.kelv.ingest.recording1\">\n"
    "\t\t<method name=\"StartNewSegmentWithTracks\">\n"
    "\t\t\t<arg name=\"segmentid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"starttime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"sourcedevice\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"metadata\" type=\"a{ss}\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"tracks\" type=\"a(sssxba{ss})\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"segmentpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t</interface>";

// AddChunk and AddChunkFd differ only in the fifth input: a file name (s) in one, a passed file
// descriptor (h) in the other, giving the input signatures sssiss and sssihs. StopSegment has no
// output, so its reply is empty.
const std::string kSegmentDocument =
    "\n\t<interface name=\"com.quarn.kelv.ingest.segment1\">\n"
    "\t\t<method name=\"AddChunk\">\n"
    "\t\t\t<arg name=\"starttime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"stoptime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"trackid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"chunkindex\" type=\"i\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"filename\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"keyframe\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"objectpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t\t<arg name=\"keyframeneeded\" type=\"b\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"AddChunkFd\">\n"
    "\t\t\t<arg name=\"starttime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"stoptime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"trackid\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"chunkindex\" type=\"i\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"unixfd\" type=\"h\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"keyframe\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"objectpath\" type=\"o\" direction=\"out\"/>\n"
    "\t\t\t<arg name=\"keyframeneeded\" type=\"b\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"StopSegment\">\n"
    "\t\t\t<arg name=\"stoptime\" type=\"s\" direction=\"in\"/>\n"
    "\t\t</method>\n"
    "\t</interface>";

namespace {

// The first line carries no indent because IntrospectionDocument writes the line break and tab
// before it; the closing line break puts the node's end tag on a line of its own.
const std::string kIntrospectableBlock =
    "<interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "\t\t<method name=\"Introspect\">\n"
    "\t\t\t<arg name=\"out\" direction=\"out\" type=\"s\"/>\n"
    "\t\t</method>\n"
    "\t</interface>\n";

}  // namespace

// Returns a new string, so the view passed in need not outlive the call. It reads
// kIntrospectableBlock, which is built during static initialisation, and so must not be called
// from the static initialiser of another source file.
std::string IntrospectionDocument(std::string_view interfaceDocument) {
  std::string doc = "<node> ";
  // The result reads node tag, space, fragment, line break, tab, Introspectable block, end tag,
  // space. A fragment without leading white space therefore starts on the line of the node tag.
  doc.append(interfaceDocument).append("\n\t").append(kIntrospectableBlock).append("</node> ");
  return doc;
}

// Takes the bare fragment, not a finished document: wrapping happens here, and an already wrapped
// text would get a second node element.
base::Result<dbus::ExportHandle> DbusAddIntrospection(dbus::Connection& bus,
                                                      std::string_view interfaceDocument,
                                                      const std::string& path) {
  return bus.exportIntrospection(path, IntrospectionDocument(interfaceDocument));
}

}  // namespace kelv::ingest::dbusingest
