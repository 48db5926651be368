// Exports: which export answers a call at a path, the answers of our own (unknown objects
// and methods, properties, Peer, handlers that do not answer or throw), argument signatures,
// Introspect documents, and the registry of exports.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

// These strings are this test's own copies of the names in internal.hpp, so a changed name there
// makes the comparisons below fail instead of moving both sides together.
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// Each export answers with its own path and interface as text, so a reply names the export that
// was picked, not just that some export answered.
TEST_F(DbusTest, LookupPrefersOwnObjectThenNearestSubTreePerInterface) {
  struct Reg {
    const char* path;
    const char* iface;
    bool subtree;
  };
  // /a offers two interfaces to everything below it and /a/b offers one of them again. /a/c and /n
  // are exported without the sub-tree option, so they answer at their exact paths only.
  for (Reg r : {Reg{"/a", "x.I1", true}, Reg{"/a", "x.I2", true}, Reg{"/a/b", "x.I1", true},
                Reg{"/a/c", "x.I3", false}, Reg{"/n", "x.I1", false}}) {
    std::string tag = std::string(r.path) + " " + r.iface;
    ASSERT_TRUE(
        conn->exportInterface(r.path, {r.iface, {answering("M", tag)}}, {.subtree = r.subtree}));
  }
  struct Row {
    const char* path;
    const char* iface;
    const char* member;
    json want;
  };
  // An object at the exact path hides what its ancestors offer: /a/b has only x.I1, so x.I2 is an
  // unknown method there although /a serves it below itself. /a/b/q has no object of its own, so
  // each interface is searched upwards: x.I1 stops at /a/b, x.I2 goes on to /a. /a/c/d skips /a/c,
  // which has no sub-tree, and reaches /a. UnknownObject is expected only where neither an own
  // object nor a sub-tree covers the path, as at /n/m. With no interface given, the first exported
  // one that has the method answers.
  const Row rows[] = {
      {"/a", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/z", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/z/y", "x.I2", "M", reply({"/a x.I2"})},
      {"/a/b", "x.I1", "M", reply({"/a/b x.I1"})},
      {"/a/b", "x.I2", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/a/b/q", "x.I1", "M", reply({"/a/b x.I1"})},
      {"/a/b/q", "x.I2", "M", reply({"/a x.I2"})},
      {"/a/c", "x.I3", "M", reply({"/a/c x.I3"})},
      {"/a/c", "x.I1", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/a/c/d", "x.I1", "M", reply({"/a x.I1"})},
      {"/a/c/d", "x.I3", "M", error(kUnknownMethod, "Unknown method 'M'")},
      {"/n", "x.I1", "M", reply({"/n x.I1"})},
      {"/n/m", "x.I1", "M", error(kUnknownObject, "Unknown object '/n/m'")},
      {"/zz", "x.I1", "M", error(kUnknownObject, "Unknown object '/zz'")},
      {"/", "x.I1", "M", error(kUnknownObject, "Unknown object '/'")},
      {"/a", "", "M", reply({"/a x.I1"})},
      {"/a", "x.I1", "Nope", error(kUnknownMethod, "Unknown method 'Nope'")},
      {"/a", "org.freedesktop.DBus.Introspectable", "Introspect",
       error(kUnknownMethod, "Unknown method 'Introspect'")},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(to(r.path, r.iface, r.member));
  json out = python(calls);
  // Results come back in the order of the calls, so one index pairs each answer with its row.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(out["results"][i], rows[i].want) << rows[i].path << " " << rows[i].iface;
  }
}

TEST_F(DbusTest, DefaultAnswersCarryTheirNamesAndTexts) {
  // Silent lets its Call go without answering, which makes the destructor of CallState send the
  // "was not answered" error. BadText tries an error text and then a reply value; the second is
  // tried only when the first was refused, and "refused" can reach the caller only if neither
  // attempt used up the call.
  ASSERT_TRUE(conn->exportInterface(
      "/obj",
      {"x.Obj",
       {answering("M", "m"),
        {.name = "Silent", .in = "", .out = "", .handler = [](Call) {}},
        {.name = "Throws",
         .in = "",
         .out = "",
         .handler = [](Call) { throw std::runtime_error("handler broke"); }},
        {.name = "Fails",
         .in = "",
         .out = "",
         .handler = [](Call c) { (void)c.replyFailed("destination 'x' is not configured"); }},
        {.name = "BadText",
         .in = "",
         .out = "",
         .handler =
             [](Call c) {
               // Texts that are not UTF-8 cannot go on the wire; the call stays open.
               bool refused = !c.replyFailed("bad \xff text") && !c.reply(std::string("\xff"));
               (void)c.replyFailed(refused ? "refused" : "sent");
             }},
        {.name = "Custom", .in = "", .out = "", .handler = [](Call c) {
           (void)c.replyError(kUnknownMethod, "Unknown / invalid method");
         }}}}));
  const std::string props = "org.freedesktop.DBus.Properties";
  struct Row {
    json call;
    json want;
  };
  // The Properties and Peer rows are answered although /obj exports neither interface. The order
  // of the checks shows in the errors: GetAll at /nothing fails on the object, and Get with the
  // signature 's' fails on its arguments before any property name is considered. GetAll with no
  // properties is an empty dictionary, not an error.
  const Row rows[] = {
      {to("/obj", "x.Obj", "Nope"), error(kUnknownMethod, "Unknown method 'Nope'")},
      {to("/obj", "x.Other", "M"), error(kUnknownMethod, "Unknown method 'M'")},
      {to("/nothing/here", "x.Obj", "M"), error(kUnknownObject, "Unknown object '/nothing/here'")},
      {to("/obj", props, "Get", "ss", {"x.Obj", "Volume"}),
       error(kUnknownProperty, "Unknown property 'Volume'")},
      {to("/obj", props, "Set", "ssv", {"x.Obj", "Volume", 3}),
       error(kUnknownProperty, "Unknown property 'Volume'")},
      {to("/obj", props, "GetAll", "s", {"x.Obj"}), reply({json::object()})},
      {to("/obj", props, "Get", "s", {"x.Obj"}),
       error(kInvalidArgs,
             "Invalid arguments 's' to call org.freedesktop.DBus.Properties.Get(), expecting "
             "'ss'.")},
      {to("/nothing", props, "GetAll", "s", {"x.Obj"}),
       error(kUnknownObject, "Unknown object '/nothing'")},
      {to("/obj", "org.freedesktop.DBus.Peer", "Ping"), reply(json::array())},
      {to("/obj", "x.Obj", "Silent"), error(kFailed, "dbus: the method call was not answered")},
      {to("/obj", "x.Obj", "Throws"), error(kFailed, "handler broke")},
      {to("/obj", "x.Obj", "Fails"), error(kFailed, "destination 'x' is not configured")},
      {to("/obj", "x.Obj", "Custom"), error(kUnknownMethod, "Unknown / invalid method")},
      {to("/obj", "x.Obj", "BadText"), error(kFailed, "refused")},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(r.call);
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(out["results"][i], rows[i].want) << rows[i].call.dump();
  }
}

// The handler answers as usual and must see success, while the caller sees only that its message
// was sent.
TEST_F(DbusTest, CallThatWantsNoReplyIsAnsweredByNotAnswering) {
  std::promise<std::string> result;
  ASSERT_TRUE(conn->exportInterface(
      "/quiet", {"x.Q",
                 {{.name = "Note",
                   .in = "s",
                   .out = "s",
                   .handler =
                       [&](Call c) {
                         auto r = c.reply(std::get<0>(c.args<std::string>().value()));
                         // The outcome of reply() leaves the handler through the promise, because
                         // the caller gets nothing it could be checked by.
                         result.set_value(r ? "ok" : r.error().text());
                       }},
                  answering("Sync", "synced")}}));
  json quiet = to("/quiet", "x.Q", "Note", "s", {"hi"});
  // The flag goes on the call's description after to() has built it, so only this call is sent
  // without wanting a reply.
  quiet["noreply"] = true;
  // The second call wants an answer and shows that the connection still serves calls after one
  // that got none.
  json out = python({quiet, to("/quiet", "x.Q", "Sync")});
  EXPECT_EQ(out["results"][0], json({{"sent", true}}));
  EXPECT_EQ(out["results"][1], reply({"synced"}));
  // Taking the future after the handler may have set the value is fine: the promise keeps the
  // result, and the future is then ready at once.
  auto f = result.get_future();
  // The bounded wait turns a handler that never ran into a failure; get() alone would block the
  // test for good.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ok");
}

TEST_F(DbusTest, WrongSignatureIsRefusedBeforeTheHandler) {
  // Atomic because the handler need not run on the thread that reads the count.
  std::atomic<int> ran{0};
  ASSERT_TRUE(conn->exportInterface(
      "/sig", {"x.Sig", {{.name = "Add", .in = "si", .out = "s", .handler = [&](Call c) {
                            ++ran;
                            // The call was matched against 'si' before it got here, so the types
                            // read are the types sent.
                            auto [s, i] = c.args<std::string, std::int32_t>().value();
                            (void)c.reply(fmt::format("{}{}", s, i));
                          }}}}));
  struct Row {
    const char* sig;
    json args;
  };
  // No argument, one too few, the right types in the wrong order, one too many, and a 64-bit
  // integer where a 32-bit one is declared. The last holds the value 1, which would fit, so it is
  // the signature that decides and not the value.
  const Row wrong[] = {
      {"", json::array()}, {"s", {"a"}}, {"is", {1, "a"}}, {"sii", {"a", 1, 2}}, {"sx", {"a", 1}}};
  std::vector<json> calls;
  for (const auto& r : wrong) calls.push_back(to("/sig", "x.Sig", "Add", r.sig, r.args));
  // The one correct call goes last, so its result sits at index std::size(wrong), after the five
  // refusals.
  calls.push_back(to("/sig", "x.Sig", "Add", "si", {"n", 7}));
  json out = python(calls);
  for (std::size_t i = 0; i < std::size(wrong); ++i) {
    EXPECT_EQ(out["results"][i]["error"], kInvalidArgs) << wrong[i].sig;
    EXPECT_EQ(
        out["results"][i]["message"],
        fmt::format("Invalid arguments '{}' to call x.Sig.Add(), expecting 'si'.", wrong[i].sig));
  }
  EXPECT_EQ(out["results"][std::size(wrong)], reply({"n7"}));
  // Six calls were made and one ran; a refusal sent after the handler had started would raise this
  // count.
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(DbusTest, ReadsAndWritesNestedArguments) {
  using Props = std::map<std::string, std::string>;
  using Track = std::tuple<std::string, std::string, std::string, std::int64_t, bool, Props>;
  using Row = std::tuple<ObjectPath, std::int32_t, std::string, std::string>;
  // The input signature maps onto the types above piece by piece: s is the id, a{ss} is Props, and
  // a(sssxba{ss}) is a vector of Track, whose x is the 64-bit integer and b the bool. The output
  // a(oiss) is a vector of Row.
  ASSERT_TRUE(conn->exportInterface(
      "/rec",
      {"x.Rec",
       {{.name = "Start", .in = "sa{ss}a(sssxba{ss})", .out = "a(oiss)", .handler = [](Call c) {
           auto a = c.args<std::string, Props, std::vector<Track>>();
           if (!a) {
             (void)c.replyFailed(a.error().text());
             // The call has been answered, and without a value there is nothing to unpack below.
             return;
           }
           auto& [id, meta, tracks] = *a;
           std::vector<Row> rows;
           for (const auto& [tid, ch, mime, dur, nonKey, mp] : tracks) {
             // The size is read before the new row goes in, so it is the index of that row: 0 for
             // the first track, 1 for the second.
             rows.emplace_back(ObjectPath{"/rec/" + tid}, std::int32_t(rows.size()),
                               fmt::format("{}:{}:{}:{}", ch, mime, dur, nonKey),
                               fmt::format("{}={}", mp.size(), meta.at("k")));
           }
           (void)c.reply(rows);
         }}}}));
  // 9000000000 does not fit in 32 bits and -1 needs its sign, so a narrowed or unsigned read would
  // show in the text. The second track has an empty dictionary inside its struct.
  json tracks = {{"v1", "0", "video/h264", 9000000000LL, true, {{"a", "1"}, {"b", "2"}}},
                 {"a1", "1", "audio/aac", -1, false, json::object()}};
  json out =
      python({to("/rec", "x.Rec", "Start", "sa{ss}a(sssxba{ss})", {"s1", {{"k", "v"}}, tracks})});
  // For the first track "/rec/" and "v1" make the path, and its two properties with the value of
  // "k" in meta make "2=v". The outer list holds the reply's arguments, here a single array of two
  // structs.
  EXPECT_EQ(out["results"][0], reply({{{"/rec/v1", 0, "0:video/h264:9000000000:true", "2=v"},
                                       {"/rec/a1", 1, "1:audio/aac:-1:false", "0=v"}}}));
}

TEST_F(DbusTest, IntrospectReturnsTheOwnDocumentVerbatimAtTheExactPathOnly) {
  // The mixed tabs, the space after the first tag and the one at the very end would not survive
  // parsing and printing again, so equality shows that the text went out untouched.
  const std::string doc =
      "<node> <interface name=\"x.Rec1\">\n"
      "\t<method name=\"Start\">\n\t\t<arg name=\"id\" type=\"s\" direction=\"in\"/>\n"
      "\t\t<arg name=\"path\" type=\"o\" direction=\"out\"/>\n\t\t<arg name=\"more\" "
      "type=\"b\" direction=\"out\"/>\n\t</method>\n</interface>\n\t<interface "
      "name=\"org.freedesktop.DBus.Introspectable\">\n\t\t<method name=\"Introspect\">\n\t\t\t"
      "<arg name=\"out\" direction=\"out\" type=\"s\"/>\n\t\t</method>\n\t</interface>\n"
      "</node> ";
  // The sub-tree option lets /rec/below answer x.Rec1, which sets that interface apart from the
  // document, which stays at /rec.
  ASSERT_TRUE(
      conn->exportInterface("/rec", {"x.Rec1", {answering("Start", "x")}}, {.subtree = true}));
  ASSERT_TRUE(conn->exportIntrospection("/rec", doc));
  const std::string intro = "org.freedesktop.DBus.Introspectable";
  json out = python({to("/rec", intro, "Introspect"), to("/rec/below", intro, "Introspect"),
                     to("/rec/below", "x.Rec1", "Start")});
  EXPECT_EQ(out["results"][0], reply({doc}));
  // The error is UnknownMethod and not UnknownObject because the sub-tree of /rec does serve this
  // path.
  EXPECT_EQ(out["results"][1], error(kUnknownMethod, "Unknown method 'Introspect'"));
  EXPECT_EQ(out["results"][2], reply({"x"}));
}

TEST_F(DbusTest, GeneratedIntrospectKeepsDeclarationOrderAndUnnamedOuts) {
  // Both outputs go without names, so the document must list them by type and direction alone.
  auto m = [](std::string name, std::string in, std::vector<std::string> names) {
    return Method{.name = std::move(name),
                  .in = std::move(in),
                  .out = "is",
                  .handler = [](Call c) { (void)c.reply(0, std::string("{}")); },
                  .inNames = std::move(names)};
  };
  // Get stands before Backup, so a list sorted by name would not match. The signature "as" is one
  // argument, an array of strings, and takes one name.
  ASSERT_TRUE(
      conn->exportInterface("/cfg", {"x.Cfg1",
                                     {m("Get", "ssss", {"id", "version", "path", "request"}),
                                      m("Backup", "sss", {"id", "version", "request"}),
                                      {.name = "CUUpdated",
                                       .in = "as",
                                       .out = "",
                                       .handler = [](Call c) { (void)c.reply(); },
                                       .inNames = {"cu_updates"}}}}));
  ASSERT_TRUE(conn->exportGeneratedIntrospection("/cfg"));
  // This export comes after the document was asked for and must still show in it. Only the next
  // path element is listed, "child", although nothing is exported at /cfg/child itself.
  ASSERT_TRUE(conn->exportInterface("/cfg/child/deeper", {"x.Other", {answering("M", "m")}}));
  // The comparison is byte for byte, so the indentation, the line ends and the order of the
  // standard interfaces after the program's own all count.
  const std::string want =
      R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="x.Cfg1">
    <method name="Get">
      <arg name="id" type="s" direction="in"/>
      <arg name="version" type="s" direction="in"/>
      <arg name="path" type="s" direction="in"/>
      <arg name="request" type="s" direction="in"/>
      <arg type="i" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="Backup">
      <arg name="id" type="s" direction="in"/>
      <arg name="version" type="s" direction="in"/>
      <arg name="request" type="s" direction="in"/>
      <arg type="i" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CUUpdated">
      <arg name="cu_updates" type="as" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="props" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
  <node name="child"/>
</node>
)";
  json out = python({to("/cfg", "org.freedesktop.DBus.Introspectable", "Introspect")});
  EXPECT_EQ(out["results"][0], reply({want}));
}

TEST_F(DbusTest, UnexportThroughAStaleHandleLeavesTheNewerObject) {
  // Both exports use the same path and interface; the second takes the place of the first, which
  // leaves the first handle stale.
  auto first = conn->exportInterface("/s", {"x.S", {answering("M", "one")}});
  auto second = conn->exportInterface("/s", {"x.S", {answering("M", "two")}});
  ASSERT_TRUE(first && second);
  // Removing by path and interface alone would take away the newer object here.
  EXPECT_FALSE(conn->unexport(*first));
  json out = python({to("/s", "x.S", "M")});
  EXPECT_EQ(out["results"][0], reply({"two"}));
  EXPECT_TRUE(conn->unexport(*second));
  // A handle works once; a second removal reports false.
  EXPECT_FALSE(conn->unexport(*second));
  out = python({to("/s", "x.S", "M")});
  // With its last export gone the path itself is unknown, so the error names the object and not
  // the method.
  EXPECT_EQ(out["results"][0], error(kUnknownObject, "Unknown object '/s'"));
}

TEST_F(DbusTest, ExportRefusesAnInvalidPathWithTheExactText) {
  // Path elements may hold only ASCII letters, digits and underscores, and may not be empty, which
  // rules out a trailing or doubled slash. The last string is given its length of 4, since
  // otherwise it would end at the zero byte and be the valid path "/a".
  for (const std::string& bad :
       std::vector<std::string>{"", "a", "/a/", "//", "/a//b", "/a-b", "/.", "/..", "/a b",
                                "/\xc3\xa4", "/rec/cam-1", std::string("/a\0b", 4)}) {
    auto h = conn->exportInterface(bad, {"x.P", {answering("M", "m")}});
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().text(), fmt::format("dbus: Invalid path name: \"{}\"", bad));
    auto i = conn->exportIntrospection(bad, "<node/>");
    ASSERT_FALSE(i);
    // Both kinds of export must refuse a path with the same words.
    EXPECT_EQ(i.error().text(), h.error().text());
  }
  // The root is valid although it ends in a slash.
  for (const char* good : {"/", "/a", "/a_1/B2/c3", "/com/quarn/kelv/ingest/rec2"}) {
    EXPECT_TRUE(conn->exportInterface(good, {"x.P", {answering("M", "m")}})) << good;
  }
}

}  // namespace
}  // namespace dbus
