#include "recording/store/recording_title.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <limits>

#include "common/time.h"

namespace quarn::recording {
namespace {

constexpr std::array<std::string_view, 3> kLanguageCodes = {"en", "zh-TW", "zh-CN"};
constexpr std::int64_t kMaxOffsetSeconds = 93'599;

std::unexpected<json::JsonError> refuse(std::string message) {
  return std::unexpected(json::JsonError{"recording title context: " + std::move(message)});
}

}  // namespace

std::string_view code(RecordingTitleLanguage language) {
  return kLanguageCodes[static_cast<std::size_t>(language)];
}

std::int64_t local_utc_offset_seconds() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

RecordingTitleContext RecordingTitleContext::native(const ChosenTitleLanguage& chosen_language) {
  RecordingTitleContext context;
  if (chosen_language) {
    if (auto chosen = chosen_language()) context.language = *chosen;
  }
  // Division truncates toward zero, as the offset in minutes must.
  context.utc_offset_minutes = static_cast<std::int32_t>(local_utc_offset_seconds() / 60);
  return context;
}

template <>
std::expected<RecordingTitleContext, json::JsonError> from_json<RecordingTitleContext>(
    const json::Value& value) {
  const json::Value* language = nullptr;
  const json::Value* offset = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "language") {
        language = &it.value();
      } else if (it.key() == "utcOffsetMinutes") {
        offset = &it.value();
      } else {
        return refuse("unknown key \"" + it.key() + "\"");
      }
    }
  } else if (value.is_array()) {
    if (value.size() != 2) return refuse("expected 2 values");
    language = &value[0];
    offset = &value[1];
  } else {
    return refuse("expected an object or an array");
  }
  if (language == nullptr) return refuse("missing \"language\"");
  if (offset == nullptr) return refuse("missing \"utcOffsetMinutes\"");

  RecordingTitleContext context;
  bool known = false;
  if (language->is_string()) {
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
      if (language->get_ref<const std::string&>() == kLanguageCodes[i]) {
        context.language = static_cast<RecordingTitleLanguage>(i);
        known = true;
      }
    }
  }
  if (!known) return refuse("\"language\" must be en, zh-TW or zh-CN");
  const auto minutes = json::as_int64(*offset);
  if (!minutes || *minutes < std::numeric_limits<std::int32_t>::min() ||
      *minutes > std::numeric_limits<std::int32_t>::max())
    return refuse("\"utcOffsetMinutes\" must be a 32-bit integer");
  context.utc_offset_minutes = static_cast<std::int32_t>(*minutes);
  return context;
}

std::expected<std::string, ManifestError> generated_title(std::string_view started_at,
                                                          const RecordingTitleContext& context) {
  const auto instant = parse_rfc3339_seconds(started_at);
  if (!instant) return std::unexpected(ManifestError::Invalid);
  // 64-bit arithmetic: the product of any 32-bit offset and 60 is exact here, and the bound
  // below is what a 32-bit product within range would allow.
  const std::int64_t offset_seconds = std::int64_t{context.utc_offset_minutes} * 60;
  if (offset_seconds < -kMaxOffsetSeconds || offset_seconds > kMaxOffsetSeconds)
    return std::unexpected(ManifestError::Invalid);
  const CivilTime local = civil_from_unix_seconds(*instant + offset_seconds);
  if (local.year < -9'999 || local.year > 9'999) return std::unexpected(ManifestError::Invalid);

  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  if (context.language == RecordingTitleLanguage::En) {
    std::snprintf(buffer, sizeof buffer, "Meeting %s %u, %02u:%02u", kMonths[local.month - 1],
                  local.day, local.hour, local.minute);
  } else {
    std::snprintf(buffer, sizeof buffer, "\xE6\x9C\x83\xE8\xAD\xB0 %lld/%u/%u %02u:%02u",
                  static_cast<long long>(local.year), local.month, local.day, local.hour,
                  local.minute);
  }
  return std::string(buffer);
}

}  // namespace quarn::recording
