#pragma once
// The quoted form of a text, which keeps any error text on one line of a log or of standard error:
// enclosed in double quotes; `"` `\` tab CR LF NUL written as \" \\ \t \r \n \0; the characters of
// the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (except the space) and the Grapheme_Extend
// characters written as \u{<lower-case hex>}; everything else unchanged. A byte sequence that is
// not UTF-8 is written as U+FFFD, one per maximal invalid sequence.

#include <string>
#include <string_view>

namespace vantel_api::util {

std::string quoted_form(std::string_view text);

}  // namespace vantel_api::util
