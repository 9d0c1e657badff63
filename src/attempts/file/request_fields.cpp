#include "attempts/file/request_fields.h"

#include <string>

namespace quarn::file_attempts::detail {
namespace {

std::optional<std::uint64_t> as_unsigned(const json::Value& v, std::uint64_t max) {
  std::uint64_t value;
  if (v.is_number_unsigned()) {
    value = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(v.get<std::int64_t>());  // built in code, or "-0"
  } else {
    return std::nullopt;
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> optional_unsigned(json::ObjectReader& reader, std::string_view key,
                                               std::uint64_t max) {
  const json::Value* v = reader.get(key);
  if (!v || v->is_null()) return std::nullopt;
  auto value = as_unsigned(*v, max);
  if (!value) reader.fail("\"" + std::string(key) + "\" must be an unsigned integer");
  return value;
}

std::uint64_t required_unsigned(json::ObjectReader& reader, std::string_view key,
                                std::uint64_t max) {
  const json::Value* v = reader.get(key);
  if (!v || v->is_null()) {
    reader.fail("missing unsigned integer \"" + std::string(key) + "\"");
    return 0;
  }
  auto value = as_unsigned(*v, max);
  if (!value) reader.fail("\"" + std::string(key) + "\" must be an unsigned integer");
  return value.value_or(0);
}

}  // namespace quarn::file_attempts::detail
