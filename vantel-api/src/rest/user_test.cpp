// The user of a request: header, group file, the anonymous user.
#include "vantel-api/src/rest/user.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::rest {
namespace {

using model::CMLRole;

// The order of the roles is not part of the check, so both sides are sorted first. Repetitions
// survive the sort, so a role given twice would still fail.
std::vector<CMLRole> sorted(std::vector<CMLRole> r) {
  std::sort(r.begin(), r.end());
  return r;
}

TEST(GroupFile, RolesOfUsers) {
  struct Case {
    std::string text;
    std::string user;
    std::vector<CMLRole> roles;
  };
  const std::string both = "admin:alice,bob\nviewer:carol,alice\n";
  // Of "\r\r\n" only one "\r" is removed, so the member left is "alice\r" and does not match. A
  // trailing comma, or nothing after the colon, makes an empty member, which the empty user
  // matches; "viewer:a" has none. Group names are case sensitive, and the last line counts without
  // a line end.
  const std::vector<Case> cases = {
      {both, "alice", {CMLRole::Admin, CMLRole::Viewer}},
      {both, "bob", {CMLRole::Admin}},
      {both, "carol", {CMLRole::Viewer}},
      {both, "dave", {}},
      {"admin: alice\n", "alice", {}},
      {"admin: alice\n", " alice", {CMLRole::Admin}},
      {"admin:alice:x\n", "alice", {}},
      {"admin:alice\r\nadmin:alice\n", "alice", {CMLRole::Admin}},
      {"admin:alice\r\r\n", "alice", {}},
      {"operators:alice\nAdmin:alice\nanonymous:alice", "alice", {CMLRole::Anonymous}},
      {"operator:alice,\n", "", {CMLRole::Operator}},
      {"viewer:\n", "", {CMLRole::Viewer}},
      {"viewer:a\n", "", {}},
      {"admin:al\xFF\nviewer:alice\n", "alice", {CMLRole::Viewer}},
      {"no colon\n\nadmin:alice", "alice", {CMLRole::Admin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(roles_from_group_text(c.text, c.user)), sorted(c.roles))
        << c.text << " / " << c.user;
  }
}

TEST(RemoteUser, HeaderAndFile) {
  kvtest::TempDir dir("vantel-user");
  const std::string groups = dir.file("group_auth", "admin:alice\nviewer:anonymous\n");
  // Rows with authorization off name this absent file and still succeed, which shows that it is
  // not needed then; with authorization on it leads to the 500.
  const std::string missing = dir.path + "/missing";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool authorize;
    std::string file;
    unsigned status;  // 0: a user
    std::string user;
    std::vector<CMLRole> roles;
    std::string log;  // an error line that must be logged
  };
  // An empty header value counts as provided: it gives the empty user, who has no roles here
  // because neither group has an empty member. The value "al\xC3\xA9" is refused although it is
  // valid UTF-8.
  const std::vector<Case> cases = {
      {{}, false, missing, 0, "", {}, ""},
      {{{"X-Remote-User", "anonymous"}}, false, missing, 0, "", {}, ""},
      {{{"X-Remote-User", "alice"}}, true, groups, 0, "alice", {CMLRole::Admin}, ""},
      {{{"x-remote-user", "alice"}, {"X-Remote-User", "bob"}},
       true,
       groups,
       0,
       "alice",
       {CMLRole::Admin},
       ""},
      {{{"X-Remote-User", ""}}, true, groups, 0, "", {}, ""},
      {{{"X-Remote-User", "bob"}}, true, groups, 0, "bob", {}, ""},
      {{}, true, groups, 500, "", {}, "The HTTP header 'X-Remote-User' was not provided"},
      {{{"X-Remote-User", "al\xC3\xA9"}},
       true,
       groups,
       500,
       "",
       {},
       "The value of the HTTP header 'X-Remote-User' is invalid"},
      {{{"X-Remote-User", "alice"}},
       true,
       missing,
       500,
       "",
       {},
       "Could not get groups for user 'alice' - No such file or directory"},
  };
  for (const auto& c : cases) {
    server::router::RequestMessage m;
    // Insert adds a field beside one of the same name, where set would replace it, so the repeated
    // header arrives as two fields.
    for (const auto& [k, v] : c.headers) m.insert(k, v);
    util::LogCapture log;
    auto u = read_remote_user(m, c.authorize, c.file);
    if (c.status == 0) {
      ASSERT_TRUE(u.has_value()) << c.user;
      EXPECT_EQ(u->user, c.user);
      EXPECT_EQ(sorted(u->roles), sorted(c.roles));
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message.result_int(), c.status);
      EXPECT_NE(u.error().message.body().find("\"Internal error\""), std::string::npos);
      const auto records = log.records();
      // The response says only "Internal error", so the reason is looked for in the log. The whole
      // message must match, but other records may stand beside it.
      EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const util::LogRecord& r) {
        return r.level == util::LogLevel::Error && r.message == c.log;
      })) << c.log;
    }
  }
}

// Reading and refusing are separate steps: "anonymous" is first read like another user, with its
// roles, and only block_anonymous_user turns it away. A caller that leaves out the second step
// lets it in.
TEST(RemoteUser, AnonymousIsRefusedAfterTheGroupFile) {
  server::router::RequestMessage m;
  m.insert("X-Remote-User", "anonymous");
  kvtest::TempDir dir("vantel-user");
  util::LogCapture log;
  auto u = read_remote_user(m, true, dir.file("g", "viewer:anonymous\n"));
  ASSERT_TRUE(u.has_value());
  auto blocked = block_anonymous_user(u->user);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message.result_int(), 401u);
  // The name is compared with its case, so "Anonymous" passes as an ordinary user.
  EXPECT_TRUE(block_anonymous_user("Anonymous").has_value());
  // Without the group file the same request fails before the anonymous check.
  EXPECT_EQ(read_remote_user(m, true, dir.path + "/none").error().message.result_int(), 500u);
}

}  // namespace
}  // namespace vantel_api::rest
