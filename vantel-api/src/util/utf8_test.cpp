/*
 * Compares the lossy conversion and the validity check with Python's decoder. Inputs and results
 * cross the process boundary as hex, so NULs and malformed bytes survive the command line and the
 * output.
 */
#include "vantel-api/src/util/utf8.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/subprocess.hpp"

namespace vantel_api::util {
namespace {

// The unsigned loop variable keeps c >> 4 within 0 to 15 for bytes above 7F.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    static const char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's "replace" decoder applies the same maximal-subpart rule; it is the reference.
std::vector<std::string> python_lossy(const std::vector<std::string>& inputs) {
  std::string script =
      "import sys\nfor h in sys.argv[1:]: "
      "print(bytes.fromhex(h).decode('utf-8','replace').encode('utf-8').hex())\n";
  std::vector<std::string> args;
  for (const auto& in : inputs) args.push_back(hex(in));
  std::vector<std::string> out;
  const auto py = kvtest::python(script, {}, args);
  // A failed run yields an empty list, which the size assertion in the test turns into a failure.
  if (!py || py->status != 0) return out;
  std::istringstream lines(py->out);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

TEST(Utf8Lossy, MatchesPythonReplaceDecoder) {
  const std::vector<std::string> inputs = {
      "plain",
      "\xc3\xa9",
      "\xff",
      "\xc3",
      "\xe0\x80\x80",
      "\xe0\xa0",
      "\xed\xa0\x80",
      "\xf0\x9f\x90",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x90\xb2x",
      "\x80\x80",
      "\xc0\xaf",
      "a\xe2\x82\xac\xe2\x82",
      "\xef\xbf\xbd",
      "\xf5\x80",
      "\xe1\x80\xe1\x80\x80",
  };
  const auto expected = python_lossy(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(hex(utf8_lossy(inputs[i])), expected[i]) << hex(inputs[i]);
    // Text is valid exactly when replacement changes nothing; a genuine U+FFFD in the input maps
    // to itself and so counts as valid.
    EXPECT_EQ(is_valid_utf8(inputs[i]), expected[i] == hex(inputs[i])) << hex(inputs[i]);
  }
  EXPECT_TRUE(is_valid_utf8("\xef\xbf\xbd\xf4\x8f\xbf\xbf"));
  // These bytes would encode the surrogate U+DFFF, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xed\xbf\xbf"));
}

}  // namespace
}  // namespace vantel_api::util
