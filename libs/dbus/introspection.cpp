// The Introspect documents we generate from what is exported at a path.
#include <set>

#include "libs/dbus/internal.hpp"

namespace dbus::detail {

namespace {

// Splits a signature into its complete types ("sa{ss}(ii)" -> "s", "a{ss}", "(ii)").
std::vector<std::string> splitSignature(std::string_view sig) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sig.size()) {
    // One pass of this loop yields one complete type. In "sa{ss}(ii)" the second pass starts at
    // index 1, steps over the 'a', and the bracket scan stops at index 5 on '}', giving "a{ss}".
    std::size_t start = i;
    while (i < sig.size() && sig[i] == 'a') ++i;
    if (i < sig.size() && (sig[i] == '(' || sig[i] == '{')) {
      int depth = 0;
      for (; i < sig.size(); ++i) {
        if (sig[i] == '(' || sig[i] == '{') ++depth;
        if (sig[i] == ')' || sig[i] == '}') --depth;
        if (depth == 0) break;
      }
    }
    // Moves past the last character of the type, which is either a basic type code or the closing
    // bracket the scan stopped on.
    ++i;
    out.emplace_back(sig.substr(start, i - start));
  }
  return out;
}

// Goes over the input once, so the ampersands it writes itself are not escaped again. Single
// quotes stay as they are, because the attributes built here are enclosed in double quotes.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The fixed indentation places the element inside an interface element, which the caller opens and
// closes.
void appendMethodXml(std::string& out, const Method& m) {
  auto ins = splitSignature(m.in);
  auto outs = splitSignature(m.out);
  if (ins.empty() && outs.empty()) {
    out += fmt::format("    <method name=\"{}\"/>\n", xmlEscape(m.name));
    return;
  }
  out += fmt::format("    <method name=\"{}\">\n", xmlEscape(m.name));
  auto args = [&](const std::vector<std::string>& types, const std::vector<std::string>& names,
                  const char* dir) {
    // The types decide how many arguments are written, and names are matched by index. With types
    // "s" and "i" and the single name "key", the second argument is written without a name
    // attribute.
    for (std::size_t i = 0; i < types.size(); ++i) {
      std::string name = i < names.size() && !names[i].empty()
                             ? fmt::format(" name=\"{}\"", xmlEscape(names[i]))
                             : std::string();
      out += fmt::format("      <arg{} type=\"{}\" direction=\"{}\"/>\n", name, xmlEscape(types[i]),
                         dir);
    }
  };
  args(ins, m.inNames, "in");
  args(outs, m.outNames, "out");
  out += "    </method>\n";
}

// The order must match `names` in generatedDocument, which picks these texts by index.
const char* const kStandardXml[] = {
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n",
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n",
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n",
};

}  // namespace

// A path with nothing exported still gets a document with the standard interfaces and its
// children, so a client can walk down through intermediate paths.
std::string State::generatedDocument(const std::string& path) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  // Held until the return, since both the lookup and the scan for children read `byPath`.
  std::lock_guard lk(regMu);
  std::set<std::string> own;
  if (auto it = byPath.find(path); it != byPath.end()) {
    for (const auto& e : it->second) {
      // Built-in entries stay out of `own`, so the fixed texts below describe them.
      if (e->builtin != kNone) continue;
      own.insert(e->interface);
      out += fmt::format("  <interface name=\"{}\">\n", xmlEscape(e->interface));
      for (const auto& m : e->methods) appendMethodXml(out, m);
      out += "  </interface>\n";
    }
  }
  const char* names[] = {kIntrospectable, kProperties, kPeer};
  for (int i = 0; i < 3; ++i) {
    // An interface exported under a standard name has already been written above, and adding the
    // fixed text would list it twice.
    if (!own.contains(names[i])) out += kStandardXml[i];
  }
  std::set<std::string> children;
  // The trailing slash keeps siblings out: for "/a" the prefix is "/a/", which "/ab" does not
  // match.
  std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = byPath.lower_bound(prefix); it != byPath.end(); ++it) {
    // The map is ordered, so paths sharing the prefix lie together and the first mismatch ends the
    // scan.
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = it->first.substr(prefix.size());
    // Happens for the root, whose own path equals the prefix.
    if (rest.empty()) continue;
    // Only the next path segment counts. Under "/a", both "/a/b/c" and "/a/b/d" give "b", which
    // the set keeps once.
    children.insert(rest.substr(0, rest.find('/')));
  }
  for (const auto& c : children) out += fmt::format("  <node name=\"{}\"/>\n", xmlEscape(c));
  out += "</node>\n";
  return out;
}

}  // namespace dbus::detail
