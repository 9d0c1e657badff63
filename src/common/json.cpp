#include "common/json.h"

#include <algorithm>
#include <map>
#include <set>

namespace quarn::json {
namespace {

std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds an ordered_json through the SAX interface so that every object's keys can be
// checked as they arrive (nlohmann's DOM parser silently keeps the last duplicate).
class StrictSax : public nlohmann::json_sax<Value> {
 public:
  explicit StrictSax(const ReadOptions& options) : options_(options) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    // The lexer hands an integer too large for 64 bits over as a double.
    if (options_.exact_numbers && text.find_first_of(".eE") == string_t::npos) {
      return fail("integer " + text + " is out of range");
    }
    return put(Value(v));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= options_.max_depth) return fail("JSON nesting is too deep");
    Frame frame;
    frame.value = Value::object();
    frame.pointer = child_pointer();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      bool last_wins = options_.last_wins_everywhere ||
                       std::find(options_.last_wins_objects.begin(),
                                 options_.last_wins_objects.end(),
                                 top.pointer) != options_.last_wins_objects.end() ||
                       in_last_wins_subtree(top.pointer);
      if (!last_wins) return fail("duplicate key \"" + k + "\"");
      top.value.erase(k);
    }
    top.pending_key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= options_.max_depth) return fail("JSON nesting is too deep");
    Frame frame;
    frame.value = Value::array();
    frame.pointer = child_pointer();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) {
      std::string what = ex.what();
      // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable tail.
      auto cut = what.find("] ");
      error_ = "invalid JSON at byte " + std::to_string(position) + ": " +
               (cut == std::string::npos ? what : what.substr(cut + 2));
    }
    return false;
  }

  std::optional<std::string> error_;
  Value result_;

 private:
  struct Frame {
    Value value;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool in_last_wins_subtree(const std::string& pointer) const {
    return std::any_of(options_.last_wins_subtrees.begin(), options_.last_wins_subtrees.end(),
                       [&](const std::string& root) {
                         return pointer == root ||
                                (pointer.size() > root.size() && pointer.starts_with(root) &&
                                 pointer[root.size()] == '/');
                       });
  }

  std::string child_pointer() const {
    if (stack_.empty()) return "";
    const Frame& top = stack_.back();
    if (top.value.is_object()) return top.pointer + "/" + escape_pointer_token(top.pending_key);
    return top.pointer + "/" + std::to_string(top.value.size());
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.pending_key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  const ReadOptions& options_;
  std::vector<Frame> stack_;
};

Value sorted_copy(const Value& v) {
  if (v.is_object()) {
    std::map<std::string, const Value*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, child] : members) out[k] = sorted_copy(*child);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& child : v) out.push_back(sorted_copy(child));
    return out;
  }
  return v;
}

}  // namespace

std::expected<Value, JsonError> parse_strict(std::string_view text, const ReadOptions& options) {
  // The lexer takes a raw NUL for the end of input, which would let anything after it through.
  // Valid JSON never holds one (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(JsonError{"invalid JSON: raw NUL byte"});
  }
  StrictSax sax(options);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                          true);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{std::string("invalid JSON: ") + e.what()});
  }
  if (!ok || sax.error_) {
    return std::unexpected(JsonError{sax.error_.value_or("invalid JSON")});
  }
  return std::move(sax.result_);
}

std::expected<Value, JsonError> parse_object(std::string_view text, const ReadOptions& options) {
  auto v = parse_strict(text, options);
  if (!v) return v;
  if (!v->is_object()) return std::unexpected(JsonError{"expected a JSON object"});
  return v;
}

std::expected<std::string, JsonError> write_compact(const Value& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{std::string("cannot write JSON: ") + e.what()});
  }
}

std::expected<std::string, JsonError> write_sorted(const Value& value) {
  return write_compact(sorted_copy(value));
}

Value sorted_keys(const Value& value) { return sorted_copy(value); }

std::expected<std::string, JsonError> write_pretty_sorted(const Value& value) {
  try {
    return sorted_copy(value).dump(2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{std::string("cannot write JSON: ") + e.what()});
  }
}

bool same_value(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Either may be held signed or unsigned; compare the values.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Value& s = a.is_number_unsigned() ? b : a;
      const Value& u = a.is_number_unsigned() ? a : b;
      auto signed_value = s.get<std::int64_t>();
      return signed_value >= 0 &&
             static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool is_integer(const Value& v) { return v.is_number_integer(); }

std::optional<std::int64_t> as_int64(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Value& v) {
  // The parser stores every integer written without a minus sign as unsigned; a signed
  // integer therefore had a sign in the text, even when its value is 0.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

ObjectReader::ObjectReader(const Value& object, Unknown unknown, std::string context)
    : object_(object), unknown_(unknown), context_(std::move(context)) {
  if (!object_.is_object()) fail("expected an object");
}

bool ObjectReader::has(std::string_view key) const {
  return object_.is_object() && object_.contains(key);
}

bool ObjectReader::is_null(std::string_view key) const {
  if (!has(key)) return false;
  return object_.find(key)->is_null();
}

const Value* ObjectReader::get(std::string_view key) {
  known_.emplace_back(key);
  if (!has(key)) return nullptr;
  return &*object_.find(key);
}

void ObjectReader::fail(std::string message) {
  if (error_) return;
  error_ = JsonError{context_.empty() ? std::move(message) : context_ + ": " + message};
}

const Value* ObjectReader::require(std::string_view key, const char* what) {
  const Value* v = get(key);
  if (!v) {
    fail("missing " + std::string(what) + " \"" + std::string(key) + "\"");
    return nullptr;
  }
  return v;
}

std::string ObjectReader::string(std::string_view key) {
  const Value* v = require(key, "string");
  if (!v) return {};
  if (!v->is_string()) {
    fail("\"" + std::string(key) + "\" must be a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
  const Value* v = get(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail("\"" + std::string(key) + "\" must be a string or null");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> ObjectReader::nullable_string(std::string_view key) {
  const Value* v = require(key, "string or null");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail("\"" + std::string(key) + "\" must be a string or null");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::int64_t ObjectReader::integer(std::string_view key) {
  const Value* v = require(key, "integer");
  if (!v) return 0;
  auto i = as_int64(*v);
  if (!i) {
    fail("\"" + std::string(key) + "\" must be an integer");
    return 0;
  }
  return *i;
}

std::optional<std::int64_t> ObjectReader::optional_integer(std::string_view key) {
  const Value* v = get(key);
  if (!v || v->is_null()) return std::nullopt;
  auto i = as_int64(*v);
  if (!i) fail("\"" + std::string(key) + "\" must be an integer or null");
  return i;
}

bool ObjectReader::boolean(std::string_view key) {
  const Value* v = require(key, "boolean");
  if (!v) return false;
  if (!v->is_boolean()) {
    fail("\"" + std::string(key) + "\" must be a boolean");
    return false;
  }
  return v->get<bool>();
}

std::optional<bool> ObjectReader::optional_boolean(std::string_view key) {
  const Value* v = get(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail("\"" + std::string(key) + "\" must be a boolean or null");
    return std::nullopt;
  }
  return v->get<bool>();
}

namespace {
const Value& empty_of(bool object) {
  static const Value kObject = Value::object();
  static const Value kArray = Value::array();
  return object ? kObject : kArray;
}
}  // namespace

const Value& ObjectReader::object(std::string_view key) {
  const Value* v = require(key, "object");
  if (!v) return empty_of(true);
  if (!v->is_object()) {
    fail("\"" + std::string(key) + "\" must be an object");
    return empty_of(true);
  }
  return *v;
}

const Value& ObjectReader::array(std::string_view key) {
  const Value* v = require(key, "array");
  if (!v) return empty_of(false);
  if (!v->is_array()) {
    fail("\"" + std::string(key) + "\" must be an array");
    return empty_of(false);
  }
  return *v;
}

std::expected<void, JsonError> ObjectReader::finish() {
  if (!error_ && unknown_ == Unknown::Reject && object_.is_object()) {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
        fail("unknown key \"" + it.key() + "\"");
        break;
      }
    }
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace quarn::json
