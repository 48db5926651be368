#include "vantel-api/src/model/model_operations.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model {
namespace {

using json = nlohmann::json;
using errors::ApiErrorKind;
using R = CMLRole;

CMLOperations ops_get(std::vector<CMLRole> roles) {
  CMLOperations o;
  o.get = CMLGetOperation{std::move(roles)};
  return o;
}
CMLOperations ops_set(std::vector<CMLRole> roles) {
  CMLOperations o;
  o.get = CMLGetOperation{};
  o.set = CMLSetOperation{std::move(roles), std::nullopt};
  return o;
}

PropertyNode property(const std::vector<std::string>& parent, std::string name, CMLOperations ops) {
  PropertyNode p;
  p.name = name;
  p.path = parent;
  p.path.push_back(std::move(name));
  p.operations = std::move(ops);
  return p;
}

EntityNode entity(std::vector<std::string> path) {
  EntityNode e;
  e.name = path.back();
  e.path = std::move(path);
  return e;
}

std::vector<std::string> messages(const util::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records("vantel_api::model")) {
    EXPECT_EQ(r.level, util::LogLevel::Debug);
    out.push_back(r.message);
  }
  return out;
}

TEST(PathText, EverySelectorForm) {
  using P = PathParam;
  struct Row {
    std::vector<std::string> path;
    std::vector<PathParam> params;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"net.v1"}, {P::none()}, ""},
      {{"net.v1", "dns"}, {P::none(), P::none()}, "dns"},
      {{"net.v1", "interfaces", "mtu"},
       {P::none(), P::key("eth0"), P::none()},
       "interfaces['eth0'].mtu"},
      {{"net.v1", "users"}, {P::none(), P::key("O'Brien")}, "users['O\\'Brien']"},
      {{"net.v1", "users"}, {P::none(), P::key("a\\'b")}, "users['a\\\\\\'b']"},
      {{"net.v1", "servers"}, {P::none(), P::index(2)}, "servers[2]"},
      {{"net.v1", "a", "b", "c"},
       {P::none(), P::index(4294967295u), P::key(""), P::key("x.y")},
       "a[4294967295].b[''].c['x.y']"},
      // Element names are written as they are; only the shorter list counts.
      {{"net.v1", "a", "b"}, {P::none(), P::none()}, "a"},
      {{"net.v1", "a"}, {P::none(), P::none(), P::key("extra")}, "a"},
      {{"net.v1", "a"}, {}, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(path_text(r.path, r.params), r.want) << r.want;
  }
  EntityNode e = entity({"net.v1", "interfaces"});
  std::vector<PathParam> p = {P::none(), P::key("eth0")};
  EXPECT_EQ(entity_path_text(e, p), "interfaces['eth0']");
  PropertyNode mtu = property(e.path, "mtu", {});
  p.push_back(P::none());
  EXPECT_EQ(property_path_text(mtu, p), "interfaces['eth0'].mtu");
}

TEST(SchemaIds, FullNameAndSuffix) {
  EntityNode e = entity({"network.v1", "interfaces"});
  EXPECT_EQ(entity_full_name(e), "network.v1.interfaces");
  EXPECT_EQ(entity_schema_id(e, SchemaContext::set), "/network.v1.interfaces-set");
  EXPECT_EQ(entity_schema_id(e, SchemaContext::add), "/network.v1.interfaces-add");
  EXPECT_EQ(entity_schema_id(entity({"network.v1"}), SchemaContext::plain), "/network.v1");
  PropertyNode mtu = property(e.path, "mtu", {});
  EXPECT_EQ(property_schema_id(mtu, SchemaContext::plain), "/network.v1.interfaces.mtu");
  ActionNode a;
  a.path = {"network.v1", "reboot"};
  EXPECT_EQ(action_schema_id(a, SchemaContext::set), "/network.v1.reboot-set");
  EXPECT_EQ(action_schema_id(a, SchemaContext::plain), "/network.v1.reboot");
  EXPECT_EQ(action_full_name(ActionNode{}), "");
  EXPECT_EQ(schema_context(ModelOperation::remove).error().text(),
            "Operation not allowed in this context");
  EXPECT_EQ(schema_context(ModelOperation::trigger).error().text(),
            "Operation not allowed in this context");
  EXPECT_EQ(*schema_context(ModelOperation::add), SchemaContext::add);
}

TEST(RequestSchemaName, Matrix) {
  using P = PathParam;
  using Op = ModelOperation;
  enum Last { key, index, none, empty };
  const std::string not_defined = "not defined";
  struct Row {
    bool collection;
    Last last;
    Op op;
    std::string want;  // a name, or the detail of OperationNotDefined
    bool error = false;
  };
  std::vector<Row> rows;
  for (Last l : {key, index, empty}) {
    rows.push_back({true, l, Op::add, "Cannot add to an individual item in a collection", true});
    for (Op op : {Op::get, Op::set, Op::remove, Op::trigger})
      rows.push_back({true, l, op, "B-item"});
  }
  rows.push_back({true, none, Op::set, "Cannot set a collection", true});
  rows.push_back({true, none, Op::remove, "Cannot remove a collection", true});
  for (Op op : {Op::get, Op::add, Op::trigger}) rows.push_back({true, none, op, "B"});
  for (Op op : {Op::get, Op::set, Op::add, Op::remove, Op::trigger}) {
    rows.push_back({false, none, op, "B"});
  }
  for (const Row& r : rows) {
    std::vector<PathParam> params = {P::none()};
    if (r.last == key) params.push_back(P::key("k"));
    if (r.last == index) params.push_back(P::index(0));
    if (r.last == empty) params.clear();
    SCOPED_TRACE(testing::Message()
                 << r.collection << " " << r.last << " " << operation_word(r.op));
    auto got = request_schema_name(r.collection, params, "B", r.op);
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, errors::ApiErrorCode(ApiErrorKind::OperationNotDefined));
      EXPECT_EQ(got.error().detail, r.want);
    } else {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(*got, r.want);
    }
  }
  // The other form: kind and last selector.
  EXPECT_EQ(*request_schema_name(CMLCollection::List, P::index(3), "B", Op::get), "B-item");
  EXPECT_EQ(*request_schema_name(CMLCollection::Map, P::none(), "", Op::get), "");
  EXPECT_EQ(request_schema_name(CMLCollection::Map, P::none(), "", Op::remove).error().detail,
            "Cannot remove a collection");
  // A singleton with an item selector cannot come from the path parser: an internal error.
  for (const PathParam& last : {P::key("k"), P::index(1)}) {
    auto got = request_schema_name(CMLCollection::Singleton, last, "B", Op::get);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, errors::ApiErrorCode(ApiErrorKind::InternalError));
    EXPECT_EQ(got.error().detail,
              "This entity/property is singleton but the last PathParam is not None");
  }
}

TEST(OperationAllowsRoles, PlainIntersection) {
  CMLOperations ops;
  ops.get = CMLGetOperation{{R::Viewer, R::Operator}};
  ops.set = CMLSetOperation{{R::Operator}, std::nullopt};
  ops.add = CMLAddOperation{{}, std::nullopt};
  ops.remove = CMLRemoveOperation{{R::Admin}};
  struct Row {
    ModelOperation op;
    std::vector<CMLRole> user;
    bool want;
  };
  const Row rows[] = {
      {ModelOperation::get, {R::Viewer}, true},
      {ModelOperation::get, {R::Admin}, false},  // admin implies nothing
      {ModelOperation::get, {R::Admin, R::Operator}, true},
      {ModelOperation::get, {}, false},
      {ModelOperation::set, {R::Operator}, true},
      {ModelOperation::set, {R::Admin}, false},
      {ModelOperation::add, {R::Admin, R::Operator, R::Viewer, R::Anonymous}, false},  // empty list
      {ModelOperation::remove, {R::Admin}, true},
      {ModelOperation::remove, {R::Anonymous}, false},
      {ModelOperation::trigger, {R::Admin}, false},  // the element has no trigger
  };
  for (const Row& r : rows) {
    EXPECT_EQ(operation_allows_roles(r.op, ops, r.user), r.want) << operation_word(r.op);
  }
  CMLOperations trig;
  trig.trigger = CMLTriggerOperation{{R::Anonymous}};
  EXPECT_TRUE(operation_allows_roles(ModelOperation::trigger, trig, std::vector{R::Anonymous}));
}

// root: a (set admin), b (set operator), c (get only), meta property m, action "act",
// sub-entity s with x (set admin).
EntityNode auth_tree() {
  EntityNode root = entity({"u.v1"});
  root.properties["a"] = property(root.path, "a", ops_set({R::Admin}));
  root.properties["b"] = property(root.path, "b", ops_set({R::Operator}));
  root.properties["c"] = property(root.path, "c", ops_get({R::Viewer}));
  root.properties["m"] = property(root.path, "m", ops_get({}));
  root.properties["m"].is_meta_property = true;
  root.actions["act"].path = {"u.v1", "act"};
  EntityNode s = entity({"u.v1", "s"});
  s.properties["x"] = property(s.path, "x", ops_set({R::Admin}));
  root.entities["s"] = std::move(s);
  return root;
}

TEST(AuthorizeRequestBody, Table) {
  EntityNode root = auth_tree();
  EntityNode viewer_only = entity({"w.v1"});  // nobody may set anything here
  viewer_only.properties["c"] = property(viewer_only.path, "c", ops_get({R::Viewer}));
  struct Row {
    const EntityNode* node;
    std::vector<CMLRole> user;
    const char* body;
    bool want;
    std::vector<std::string> log;
  };
  const std::string fail = "Authorization failed because of property ";
  const Row rows[] = {
      {&root, {R::Admin}, R"({"a":1})", true, {}},
      {&root, {R::Admin}, R"({"b":1})", false, {fail + "'b'"}},
      {&root, {R::Operator}, R"({"a":1,"b":2})", false, {fail + "'a'"}},  // ascending keys
      {&root, {R::Admin, R::Operator}, R"({"b":2,"a":1})", true, {}},
      {&root, {R::Admin}, R"({"c":1})", false, {fail + "'c'"}},  // no set operation
      {&root, {R::Admin}, R"({"m":true})", false, {fail + "'m'"}},
      {&root, {R::Admin}, R"({"s":{"x":1}})", true, {}},
      {&root, {R::Operator}, R"({"s":{"x":1}})", false, {fail + "'x'"}},
      {&root, {R::Operator}, R"({"b":1,"s":{"x":1}})", false, {fail + "'x'"}},
      {&root, {R::Admin}, R"([{"a":1},{"a":2}])", true, {}},
      {&root, {R::Admin}, R"([{"a":1},{"b":2},{"c":3}])", false, {fail + "'b'"}},
      {&root, {R::Admin}, R"({"a":[{"b":1}]})", true, {}},  // a property's value is not walked
      // A body naming no covered property passes only for a user who may set something here.
      {&root, {R::Operator}, "{}", true, {}},
      {&root, {R::Operator}, "[]", true, {}},
      {&root, {R::Viewer}, "{}", false, {}},
      {&root, {R::Viewer}, "[]", false, {}},
      {&root, {}, "{}", false, {}},
      {&root, {R::Viewer}, R"({"unknown":1,"act":null})", false, {}},
      {&root, {R::Admin}, R"({"unknown":1,"act":null})", true, {}},
      {&root, {R::Viewer}, R"({"s":{}})", false, {}},
      {&root, {R::Viewer}, "5", false, {}},
      {&viewer_only, {R::Admin, R::Operator, R::Viewer}, "{}", false, {}},
      {&viewer_only, {R::Viewer}, R"({"c":1})", false, {fail + "'c'"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    util::LogCapture capture;
    EXPECT_EQ(authorize_request_body(*r.node, r.user, json::parse(r.body)), r.want);
    EXPECT_EQ(messages(capture), r.log);
  }
  // A sub-entity's settable property counts for the empty body of its parent.
  EXPECT_TRUE(authorize_request_body(root, std::vector{R::Admin}, json::object()));
}

TEST(AuthorizeRequestBody, DeeplyNestedArraysEnd) {
  EntityNode root = auth_tree();
  json body = json::object({{"a", 1}});
  for (int i = 0; i < 100000; ++i) body = json::array({std::move(body)});
  EXPECT_TRUE(authorize_request_body(root, std::vector{R::Admin}, body));
  EXPECT_FALSE(authorize_request_body(root, std::vector{R::Viewer}, body));
}

TEST(RemoveUnreadableProperties, MarksThenRemoves) {
  EntityNode root = entity({"u.v1"});
  root.properties["r1"] = property(root.path, "r1", ops_get({R::Viewer}));
  root.properties["r2"] = property(root.path, "r2", ops_get({R::Admin}));
  root.properties["meta"] = property(root.path, "meta", ops_get({}));  // meta: roles []
  root.properties["meta"].is_meta_property = true;
  root.properties["noget"] = property(root.path, "noget", {});
  EntityNode s = entity({"u.v1", "s"});
  s.properties["y"] = property(s.path, "y", ops_get({R::Admin}));
  root.entities["s"] = std::move(s);

  struct Row {
    std::vector<CMLRole> user;
    const char* data;
    const char* want;
    std::vector<std::string> log;
  };
  const std::string removed = "Removed unauthorized property ";
  const Row rows[] = {
      {{R::Viewer},
       R"({"meta":true,"noget":1,"other":5,"r1":1,"r2":2,"s":{"y":1,"z":2}})",
       R"({"other":5,"r1":1,"s":{"z":2}})",
       {removed + "'y'", removed + "'meta'", removed + "'noget'", removed + "'r2'"}},
      {{R::Admin, R::Viewer},
       R"({"meta":true,"r1":1,"r2":2})",
       R"({"r1":1,"r2":2})",
       {removed + "'meta'"}},
      {{R::Admin},
       R"([{"r1":1},[{"r2":2,"r1":1}],7])",
       R"([{},[{"r2":2}],7])",
       {removed + "'r1'", removed + "'r1'"}},
      {{}, R"({"s":[{"y":1}],"x":{"r1":1}})", R"({"s":[{}],"x":{"r1":1}})", {removed + "'y'"}},
      {{R::Viewer}, R"("text")", R"("text")", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    util::LogCapture capture;
    json data = json::parse(r.data);
    remove_unreadable_properties(root, r.user, data);
    EXPECT_EQ(data, json::parse(r.want));
    EXPECT_EQ(messages(capture), r.log);
  }
}

TEST(AddLinks, Table) {
  EntityNode items = entity({"u.v1", "eth"});
  items.collection = CMLCollection::Map;
  items.key_property = "name";
  items.entities["zeta"] = entity({"u.v1", "eth", "zeta"});
  items.entities["alpha"] = entity({"u.v1", "eth", "alpha"});
  EntityNode no_key = items;
  no_key.key_property.reset();
  EntityNode leaf = entity({"u.v1", "leaf"});

  auto links = [](const std::string& base) {
    return json::array({json{{"href", base + "/alpha"}, {"rel", "alpha"}},
                        json{{"href", base + "/zeta"}, {"rel", "zeta"}}});
  };
  const std::string b = "/config/rest/u/v1/eth";
  struct Row {
    const EntityNode* node;
    json data;
    json want;
  };
  const Row rows[] = {
      {&items,
       json::array({json{{"name", "a/b"}}, json{{"name", "x y"}}, json{{"name", "\xc3\xa9"}},
                    json{{"name", "%"}}, json{{"name", "A-z.0_9~"}}}),
       json::array({json{{"name", "a/b"}, {"links", links(b + "/a%2Fb")}},
                    json{{"name", "x y"}, {"links", links(b + "/x%20y")}},
                    json{{"name", "\xc3\xa9"}, {"links", links(b + "/%C3%A9")}},
                    json{{"name", "%"}, {"links", links(b + "/%25")}},
                    json{{"name", "A-z.0_9~"}, {"links", links(b + "/A-z.0_9~")}}})},
      // Non-text keys, elements without the key, non-objects: unchanged.
      {&items, json::array({json{{"name", 5}}, json{{"other", "x"}}, 3, json::array()}),
       json::array({json{{"name", 5}}, json{{"other", "x"}}, 3, json::array()})},
      {&no_key, json::array({json{{"name", "a"}}}), json::array({json{{"name", "a"}}})},
      // An object of an entity with sub-entities: "links" added or replaced, in name order.
      {&items, json::object(), json{{"links", links(b)}}},
      {&items, json{{"links", "mine"}, {"v", 1}}, json{{"links", links(b)}, {"v", 1}}},
      // No sub-entities: nothing, not even an empty list.
      {&leaf, json{{"v", 1}}, json{{"v", 1}}},
      {&items, json("text"), json("text")},
  };
  for (const Row& r : rows) {
    json data = r.data;
    add_links(*r.node, data, b);
    EXPECT_EQ(data, r.want) << r.data.dump();
  }
  json one = json::object();
  add_links(items, one, b);
  EXPECT_EQ(one["links"][0].dump(), R"({"href":"/config/rest/u/v1/eth/alpha","rel":"alpha"})");
}

}  // namespace
}  // namespace vantel_api::model
