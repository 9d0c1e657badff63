#include "trust/local_agent_host.h"

#include <algorithm>
#include <vector>

#include "common/unicode.h"

namespace quarn::trust {
namespace {

bool write_string(std::string_view text, std::string& out) {
  if (!unicode::is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace

bool write_canonical(const json::Value& value, std::string& out) {
  switch (value.type()) {
    case json::Value::value_t::null:
      out += "null";
      return true;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case json::Value::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      if (n < -kMaxCanonicalInteger || n > kMaxCanonicalInteger) return false;
      out += std::to_string(n);
      return true;
    }
    case json::Value::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(kMaxCanonicalInteger)) return false;
      out += std::to_string(n);
      return true;
    }
    case json::Value::value_t::string:
      return write_string(value.get_ref<const std::string&>(), out);
    case json::Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical(item, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Value::value_t::object: {
      std::vector<std::pair<std::u16string, json::Value::const_iterator>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto key = unicode::to_utf16(it.key());  // canonical JSON sorts members by UTF-16 units
        if (!key) return false;
        members.emplace_back(std::move(*key), it);
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, it] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(it.key(), out)) return false;
        out.push_back(':');
        if (!write_canonical(it.value(), out)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:  // floating-point numbers (a fraction or an exponent), binary
      return false;
  }
}

std::optional<std::string> canonical_json(const json::Value& value) {
  std::string out;
  if (!write_canonical(value, out)) return std::nullopt;
  return out;
}

}  // namespace quarn::trust
