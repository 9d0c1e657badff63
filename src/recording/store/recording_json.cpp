#include "recording/store/recording_json.h"

#include <algorithm>

namespace quarn::recording {

std::expected<json::Value, json::JsonError> parse_record_text(std::string_view text,
                                                              const json::ReadOptions& options) {
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(json::JsonError{"invalid JSON: byte-order mark"});
  return json::parse_strict(text, options);
}

json::Value nullable_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::optional<std::size_t> read_word(const json::Value& value,
                                     std::span<const std::string_view> words) {
  const json::Value* word = nullptr;
  std::string key;
  if (value.is_string()) {
    word = &value;
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    key = value.begin().key();
  } else {
    return std::nullopt;
  }
  std::string_view text =
      word ? std::string_view(word->get_ref<const std::string&>()) : std::string_view(key);
  auto it = std::find(words.begin(), words.end(), text);
  if (it == words.end()) return std::nullopt;
  return static_cast<std::size_t>(it - words.begin());
}

RecordReader::RecordReader(const json::Value& value, std::initializer_list<std::string_view> keys,
                           std::string_view record, json::Unknown unknown)
    : keys_(keys), values_(keys.size(), nullptr), record_(record) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto k = std::find(keys_.begin(), keys_.end(), it.key());
      if (k == keys_.end()) {
        if (unknown == json::Unknown::Ignore) continue;
        fail("unknown key \"" + it.key() + "\"");
        return;
      }
      values_[static_cast<std::size_t>(k - keys_.begin())] = &it.value();
    }
  } else if (value.is_array()) {
    if (value.size() != keys_.size()) {
      fail("expected " + std::to_string(keys_.size()) + " values, found " +
           std::to_string(value.size()));
      return;
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) values_[i] = &value[i];
  } else {
    fail("expected an object or an array");
  }
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = json::JsonError{record_ + ": " + std::move(message)};
}

std::expected<void, json::JsonError> RecordReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

const json::Value* RecordReader::field(std::string_view key, bool required) {
  if (error_) return nullptr;
  auto k = std::find(keys_.begin(), keys_.end(), key);
  if (k == keys_.end()) {
    fail("\"" + std::string(key) + "\" is not a key of this record");
    return nullptr;
  }
  const json::Value* v = values_[static_cast<std::size_t>(k - keys_.begin())];
  if (!v && required) fail("missing \"" + std::string(key) + "\"");
  return v;
}

std::string RecordReader::string(std::string_view key) {
  const json::Value* v = field(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    fail("\"" + std::string(key) + "\" must be a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
  const json::Value* v = field(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail("\"" + std::string(key) + "\" must be a string or null");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::uint64_t RecordReader::u64(std::string_view key) {
  const json::Value* v = field(key, true);
  if (!v) return 0;
  auto n = json::as_uint64(*v);
  if (!n) {
    fail("\"" + std::string(key) + "\" must be an unsigned 64-bit integer");
    return 0;
  }
  return *n;
}

bool RecordReader::boolean(std::string_view key) {
  const json::Value* v = field(key, true);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail("\"" + std::string(key) + "\" must be a boolean");
    return false;
  }
  return v->get<bool>();
}

std::size_t RecordReader::word(std::string_view key, std::span<const std::string_view> words) {
  const json::Value* v = field(key, true);
  if (!v) return 0;
  auto index = read_word(*v, words);
  if (!index) {
    fail("\"" + std::string(key) + "\" is not one of its words");
    return 0;
  }
  return *index;
}

const json::Value* RecordReader::member(std::string_view key, bool required) {
  return field(key, required);
}

const json::Value& RecordReader::array(std::string_view key) {
  static const json::Value kEmpty = json::Value::array();
  const json::Value* v = field(key, true);
  if (!v) return kEmpty;
  if (!v->is_array()) {
    fail("\"" + std::string(key) + "\" must be an array");
    return kEmpty;
  }
  return *v;
}

}  // namespace quarn::recording
