#include "ingest/pkg/ingest/common/json_text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>

namespace kelv::ingest {

std::string EscapeHtmlInJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

template <class J>
base::Result<std::string> compact(const J& value) {
  try {
    return EscapeHtmlInJson(value.dump());
  } catch (const nlohmann::json::exception&) {
    return base::fail("json: a text is not valid UTF-8");
  }
}

// Case folding of a whole key; nullopt when it is not valid UTF-8 (then only an exact match).
std::optional<std::string> fold(std::string_view key) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(key.data()),
                        static_cast<utf8proc_ssize_t>(key.size()), &out, UTF8PROC_CASEFOLD);
  if (n < 0) return std::nullopt;
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return s;
}

}  // namespace

base::Result<std::string> CompactJson(const nlohmann::json& value) { return compact(value); }
base::Result<std::string> CompactJson(const nlohmann::ordered_json& value) {
  return compact(value);
}

base::Result<void> BindRecord(const nlohmann::json& object,
                              std::initializer_list<FieldBinding> fields) {
  if (!object.is_object()) return base::fail("json: cannot read a non-object into a record");
  for (auto it = object.begin(); it != object.end(); ++it) {
    const FieldBinding* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      auto key = fold(it.key());
      for (const auto& f : fields) {
        if (key && fold(f.key) == key) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || it->is_null()) continue;
    if (auto text = std::get_if<std::string*>(&field->target)) {
      if (!it->is_string()) {
        return base::failf("json: cannot read a {} into the text field {}", it->type_name(),
                           field->key);
      }
      **text = it->get<std::string>();
    } else {
      auto number = std::get<std::int64_t*>(field->target);
      if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
          return base::failf("json: the number of {} overflows", field->key);
        }
        *number = it->get<std::int64_t>();
      } else {
        return base::failf("json: cannot read a {} into the integer field {}", it->type_name(),
                           field->key);
      }
    }
  }
  return {};
}

}  // namespace kelv::ingest
