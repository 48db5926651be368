#pragma once
// A WHERE clause of the common shape — columns (or their CAST to INT or FLOAT) compared with
// constants, or matched against a constant LIKE pattern, joined by AND, OR, NOT and parentheses —
// tested directly on a row's field texts, without building a value per node of the tree.
//
// The test decides a row only where the full evaluation cannot fail and would give the same
// answer. Any other row (a field that does not read as the constant's type, a column past the
// row's end, an unknown column, ...) is undecided and left to the full evaluation, which gives
// the answer or the error. So the result of a query never depends on whether this test was used.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelv/client/fs/sql/ast.hpp"
#include "libs/kelv/client/fs/sql/statement.hpp"
#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

enum class Verdict : std::uint8_t { False, True, Undecided };

class FieldFilter {
 public:
  // The test of a checked statement's WHERE clause; null when the clause has another shape.
  static std::unique_ptr<FieldFilter> Compile(const Expression& where);

  // Binds each column to its position in a row; a name `find` does not know leaves every row
  // undecided where it is read.
  using Finder = std::function<std::optional<std::size_t>(std::string_view)>;
  void Bind(const Finder& find);

  Verdict Test(std::span<const std::string_view> fields) const;

  // A text every row the test does not decide false holds within one of its fields: a row none
  // of whose fields contains it is false, without any error. Empty when the clause has none (its
  // columns bound first). Rows may then be passed over by a search for this text.
  std::string RequiredText() const;

  enum class Op : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };
  // How a compared field is read: as it is (typed against the constant), or through CAST.
  enum class Cast : std::uint8_t { None, Int, Float };
  struct Node {
    enum class K : std::uint8_t { Any, All, Not, Cmp, Like } k = K::Any;
    std::vector<Node> kids;  // Any, All, Not
    std::string column;      // Cmp, Like
    std::optional<std::size_t> pos;
    Op op = Op::Eq;          // Cmp
    bool swapped = false;    // Cmp: the constant is the left operand
    Cast cast = Cast::None;  // Cmp
    Value constant;          // Cmp: STRING, INT, FLOAT or BOOL (INT or FLOAT with a cast)
    bool negated = false;    // Like: NOT LIKE
    std::optional<LikePattern> like;
  };

 private:
  Verdict test(const Node& n, std::span<const std::string_view> fields) const;
  Node root_;
};

}  // namespace kelv::client::fs::sql
