// The REST URL over the example units: length, file-URL normalisation, query options and the
// walk to a target with its path parameters.
#include "vantel-api/src/rest/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantel-api/src/model/unit_loader.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::rest {
namespace {

using model::PathParam;

// Loads the example units on first use and keeps them for the whole run, so the node pointers
// inside a RestTarget stay valid while describe reads them.
const model::UnitMap& units() {
  static const model::ModelState state = [] {
    model::ModelState s;
    util::LogCapture quiet;
    auto r = model::load_unit_directory(s, std::string(KV_SOURCE_DIR) + "/vantel-api/tests/units");
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a lambda that returns the state.
    EXPECT_TRUE(r.has_value());
    return s;
  }();
  return state.units;
}

// What a target came to, as one comparable text: "entity <full path> <type>", "property ...",
// "action ...", "device <type>", or "error <number> <detail>"; then the path parameters.
std::string describe(std::string_view target) {
  // Runs the same two steps as a request, parsing and then walking, and reports an error of either
  // in the same form, so one table can cover both. The query is parsed off but its options are not
  // read here.
  auto url = parse_request_uri(target);
  if (!url)
    return "error " + std::to_string(model::errors::error_code_number(url.error().code)) + " " +
           url.error().detail;
  // A fresh vector per target is needed, as the walk appends to it and treats an empty one as a
  // sign of the unit root.
  std::vector<PathParam> params;
  auto t = walk_rest_path(units(), *url, params);
  if (!t)
    return "error " + std::to_string(model::errors::error_code_number(t.error().code)) + " " +
           t.error().detail;
  // Joins with dots and no leading dot: {"network.v1", "interfaces"} gives
  // "network.v1.interfaces".
  auto join = [](const std::vector<std::string>& p) {
    std::string s;
    for (const auto& n : p) s += (s.empty() ? "" : ".") + n;
    return s;
  };
  // Indexed by the numeric value of RequestType, so the order here must follow the enum's
  // declaration.
  static constexpr const char* kTypes[] = {"Normal", "Backup", "Restore", "GetAll", "Action"};
  std::string out;
  // The variant holds exactly one alternative, so just one of these four tests fills in the text.
  if (const auto* d = std::get_if<DeviceTarget>(&*t))
    out = std::string("device ") + kTypes[static_cast<int>(d->type)];
  if (const auto* e = std::get_if<EntityTarget>(&*t))
    out = "entity " + join(e->entity->path) + " " + kTypes[static_cast<int>(e->type)];
  if (const auto* p = std::get_if<PropertyTarget>(&*t)) out = "property " + join(p->property->path);
  if (const auto* a = std::get_if<ActionTarget>(&*t)) out = "action " + join(a->action->path);
  out += " [";
  // Each parameter ends with ';', which keeps an empty key visible: "-;'';" is none followed by
  // the empty key, whereas "-;-;" is none twice.
  for (const auto& p : params) {
    if (const auto* k = std::get_if<PathParam::Key>(&p.value))
      out += "'" + k->text + "'";
    else if (const auto* i = std::get_if<PathParam::Index>(&p.value))
      out += std::to_string(i->value);
    else
      out += "-";
    out += ";";
  }
  return out + "]";
}

// The expected strings fix both the error number and the full detail text, so rewording a message
// in the URL code means changing the table as well.
TEST(RestPath, TargetsAndErrors) {
  const std::string op_word =
      "' begins with '$' and is thus an operation, but operations are not allowed at this level in "
      "the URL";
  // A trailing slash matters: "interfaces" selects the whole collection, "interfaces/" the item
  // with the empty key, and "v1/" looks for a child named ''. In "interfaces/eth0/../x" the ".."
  // removes "eth0", leaving 'x' as the key. "/x/y/network/v1/hostname" succeeds because the walk
  // skips the first two segments whatever they say. "{é}" travels as "%7B%C3%A9%7D" and comes back
  // decoded as a key, while "net work" stays "net%20work" since unit ids are compared encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/config/rest/", "error 3 No configuration unit specified"},
      {"/config/rest", "error 3 No configuration unit specified"},
      {"/config/rest/network", "error 3 No version specified"},
      {"/config/rest//v1", "error 1 Version 1 of configuration unit '' does not exist"},
      {"/config/rest/network/1", "error 3 Version string '1' is not in the correct format"},
      {"/config/rest/network/v", "error 3 Version string 'v' is not in the correct format"},
      {"/config/rest/network/v-1", "error 3 Version string 'v-1' is not in the correct format"},
      {"/config/rest/network/$v1", "error 3 Word '$v1" + op_word},
      {"/config/rest/network/$backup", "error 3 Word '$backup" + op_word},
      {"/config/rest/network/v4294967296",
       "error 3 Version string 'v4294967296' is not in the correct format"},
      {"/config/rest/network/v9",
       "error 1 Version 9 of configuration unit 'network' does not exist"},
      {"/config/rest/network/v+1", "entity network.v1 Normal [-;]"},
      {"/config/rest/network/v01", "entity network.v1 Normal [-;]"},
      {"/config/rest/$all/anything", "device GetAll [-;]"},
      {"/config/rest/$backup", "device Backup [-;]"},
      {"/config/rest/$restore", "device Restore [-;]"},
      {"/config/rest/$nope", "error 3 Operation '$nope' is unrecognized"},
      {"/config/rest/network/v1/$all",
       "error 3 The GetAll operation cannot be specified at this level in the URL"},
      {"/config/rest/network/v1/$backup/x", "entity network.v1 Backup [-;]"},
      {"/config/rest/network/v1/$restore", "entity network.v1 Restore [-;]"},
      {"/config/rest/network/v1/$x", "error 3 Operation '$x' is unrecognized"},
      {"/config/rest/network/v1/interfaces/$backup", "error 3 Word '$backup" + op_word},
      {"/config/rest/network/v1/interfaces", "entity network.v1.interfaces Normal [-;-;]"},
      {"/config/rest/network/v1/interfaces/", "entity network.v1.interfaces Normal [-;'';]"},
      {"/config/rest/network/v1/interfaces/a%2Fb",
       "entity network.v1.interfaces Normal [-;'a/b';]"},
      {"/config/rest/network/v1/interfaces/100%",
       "entity network.v1.interfaces Normal [-;'100%';]"},
      {"/config/rest/network/v1/interfaces/%FF",
       "error 4 Key '%FF' is, after percent-decoding, not well-formed UTF-8"},
      {"/config/rest/network/v1/interfaces/eth0/mtu",
       "property network.v1.interfaces.mtu [-;'eth0';-;]"},
      {"/config/rest/network/v1/interfaces/eth0/ipv4/prefix",
       "property network.v1.interfaces.ipv4.prefix [-;'eth0';-;-;]"},
      {"/config/rest/network/v1/interfaces/eth0/renew",
       "action network.v1.interfaces.renew [-;'eth0';-;]"},
      {"/config/rest/network/v1/interfaces/eth0/renew/x",
       "error 1 Action 'renew' cannot contain any resources"},
      {"/config/rest/network/v1/interfaces/eth0/$all", "error 3 Word '$all" + op_word},
      {"/config/rest/network/v1/interfaces/eth0/nothing", "error 1 'nothing' does not exist"},
      {"/config/rest/network/v1/", "error 1 '' does not exist"},
      {"/config/rest/network/v1/ping", "action network.v1.ping [-;-;]"},
      {"/config/rest/network/v1/hostname/x",
       "error 1 Singleton property 'hostname' cannot contain any items"},
      {"/config/rest/network/v1/search_domains/+2", "property network.v1.search_domains [-;2;]"},
      {"/config/rest/network/v1/search_domains/007", "property network.v1.search_domains [-;7;]"},
      {"/config/rest/network/v1/search_domains/-1", "error 4 Key '-1' is not an integer"},
      {"/config/rest/network/v1/search_domains/", "error 4 Key '' is not an integer"},
      {"/config/rest/network/v1/search_domains/%201", "error 4 Key '%201' is not an integer"},
      {"/config/rest/network/v1/search_domains/4294967296",
       "error 4 Key '4294967296' is not an integer"},
      {"/config/rest/network/v1/search_domains/1/x",
       "error 1 Item in collection property 'search_domains' cannot contain any resources"},
      {"/config/rest/network/v1/host_aliases/a%20b", "property network.v1.host_aliases [-;'a b';]"},
      // Dot segments are resolved as in a file URL, never above the root; "\" is "/".
      {"/config/rest/network/v1/interfaces/eth0/../x",
       "entity network.v1.interfaces Normal [-;'x';]"},
      {"/config/rest/network/v1/interfaces/%2E%2e/hostname", "property network.v1.hostname [-;-;]"},
      {"/config/../../../config/rest/network/v1/./hostname", "property network.v1.hostname [-;-;]"},
      {"\\config\\rest\\network\\v1\\hostname", "property network.v1.hostname [-;-;]"},
      {"/x/y/network/v1/hostname?q=1#frag", "property network.v1.hostname [-;-;]"},
      // Bytes of the path percent-encode set are encoded before the walk compares names.
      {"/config/rest/network/v1/host_aliases/{é}", "property network.v1.host_aliases [-;'{é}';]"},
      {"/config/rest/net work/v1",
       "error 1 Version 1 of configuration unit 'net%20work' does not exist"},
      {"http://h/config/rest/network/v1", "error 3 Invalid URL"},
      {"*", "error 3 Invalid URL"},
  };
  // Streams the target into the failure message, because the compared texts alone often don't show
  // which row failed.
  for (const auto& [target, want] : cases) EXPECT_EQ(describe(target), want) << target;
}

TEST(RestPath, LengthLimitCountsPathAndQuery) {
  std::string target = "/config/rest/network/v1?x=";
  // Pads the query, not the path, up to exactly 1000 bytes. This shows that the query counts
  // towards the limit and that the limit itself is still accepted.
  target.resize(1000, 'a');
  EXPECT_TRUE(parse_request_uri(target).has_value());
  // One byte more, 1001 in total, is the smallest length that must fail.
  target += 'a';
  auto r = parse_request_uri(target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{ApiErrorKind::TooLongURI, "The URI is too long"}));
}

// Checks the decoded options together with the notes and log records that unknown names leave
// behind.
TEST(RestQuery, Options) {
  // A non-empty error marks a case that must fail; want and notes are then not compared, which is
  // why those rows leave them as {}.
  struct Case {
    std::string target;
    QueryOptions want;
    std::vector<std::string> notes;
    std::string error;  // InvalidOption detail
  };
  // want lists strict first, then recursive, so {false, true} is the default.
  // "strict=yes&recursive=no" names recursive, the last bad pair, and "strict=yes&strict=true"
  // still fails because a later good value does not cancel a bad one. A bare "strict" has the
  // empty value, which is neither "true" nor "false". In "a+b=1&&%FF=2" the '+' decodes to a
  // space, the empty pair between the ampersands leaves no note, and the invalid byte becomes
  // U+FFFD.
  const std::vector<Case> cases = {
      {"/r", {false, true}, {}, ""},
      {"/r?recursive=false&foo=1",
       {false, false},
       {"Unrecognized option 'foo' has been ignored"},
       ""},
      {"/r?recursiv%65=fals%65", {false, false}, {}, ""},
      {"/r?strict=true&strict=false", {false, true}, {}, ""},
      {"/r?strict=TRUE", {}, {}, "Option 'strict' has invalid value 'TRUE'"},
      {"/r?strict=yes&recursive=no", {}, {}, "Option 'recursive' has invalid value 'no'"},
      {"/r?strict=yes&strict=true", {}, {}, "Option 'strict' has invalid value 'yes'"},
      {"/r?strict", {}, {}, "Option 'strict' has invalid value ''"},
      {"/r?a+b=1&&%FF=2",
       {false, true},
       {"Unrecognized option 'a b' has been ignored",
        "Unrecognized option '\xEF\xBF\xBD' has been ignored"},
       ""},
  };
  for (const auto& c : cases) {
    auto url = parse_request_uri(c.target);
    // ASSERT stops the test here, since the next step dereferences url.
    ASSERT_TRUE(url.has_value()) << c.target;
    std::vector<std::string> notes;
    // Created inside the loop and before the call, so the count compared below belongs to this
    // case alone.
    util::LogCapture log;
    auto o = read_query_options(*url, notes);
    if (c.error.empty()) {
      ASSERT_TRUE(o.has_value()) << c.target;
      EXPECT_EQ(*o, c.want) << c.target;
      EXPECT_EQ(notes, c.notes) << c.target;
      // Each ignored option must give one log record as well as one note, so the sizes have to
      // agree.
      EXPECT_EQ(log.records("vantel_api::rest").size(), c.notes.size()) << c.target;
    } else {
      ASSERT_FALSE(o.has_value()) << c.target;
      EXPECT_EQ(o.error(), (ApiError{ApiErrorKind::InvalidOption, c.error})) << c.target;
    }
  }
}

// Covers the four types that have a text of their own; Normal falls through to the generic
// sentence and is not checked.
TEST(RestPath, MethodTexts) {
  EXPECT_EQ(method_not_mapped_text(RequestType::Backup),
            "This HTTP method is not mapped to the Backup operation");
  EXPECT_EQ(method_not_mapped_text(RequestType::Restore),
            "This HTTP method is not mapped to the Restore operation");
  EXPECT_EQ(method_not_mapped_text(RequestType::GetAll),
            "This HTTP method is not mapped to the GetAll operation");
  EXPECT_EQ(method_not_mapped_text(RequestType::Action),
            "This HTTP method cannot be used with actions");
}

}  // namespace
}  // namespace vantel_api::rest
