#include "recorder/recorder_locale.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "recorder_language.h"

namespace quarn::recorder_locale {
namespace {

std::vector<std::string> env_languages(std::map<std::string, std::string> env) {
  return preferred_languages([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(RecorderLocale, ResolveTable) {
  struct Case {
    std::vector<std::string> preferred;
    RecorderLocale expected;
  };
  const Case cases[] = {
      {{}, RecorderLocale::En},
      {{""}, RecorderLocale::En},
      {{"", "zh-TW"}, RecorderLocale::En},
      {{"en-US", "zh-Hant-TW"}, RecorderLocale::En},
      {{"zh"}, RecorderLocale::ZhCn},
      {{"ZH_tw"}, RecorderLocale::ZhTw},
      {{"zh-HK"}, RecorderLocale::ZhTw},
      {{"zh-MO"}, RecorderLocale::ZhTw},
      {{"zh-SG"}, RecorderLocale::ZhCn},
      {{"zh-Hans-TW"}, RecorderLocale::ZhCn},
      {{"zh-Hant"}, RecorderLocale::ZhTw},
      {{"zh-Hant-CN"}, RecorderLocale::ZhTw},
      {{"zh-Hans-HK"}, RecorderLocale::ZhCn},
      {{"zh-twx"}, RecorderLocale::ZhCn},
      {{"zhx-foo"}, RecorderLocale::En},
      {{"z"}, RecorderLocale::En},
      {{"ja-JP", "zh-CN"}, RecorderLocale::En},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.preferred), c.expected)
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

TEST(RecorderLocale, EnvironmentGivesTheFirstPreferredLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
    RecorderLocale expected;
  };
  const Case cases[] = {
      {{{"LANG", "zh_TW.UTF-8"}}, {"zh_TW"}, RecorderLocale::ZhTw},
      {{{"LANG", "zh_CN.GB2312@stroke"}}, {"zh_CN"}, RecorderLocale::ZhCn},
      {{{"LANGUAGE", "zh_TW:en_US"}, {"LANG", "en_US.UTF-8"}}, {"zh_TW"}, RecorderLocale::ZhTw},
      {{{"LANGUAGE", "en_GB:zh_TW"}}, {"en_GB"}, RecorderLocale::En},
      {{{"LANGUAGE", ""}, {"LC_ALL", "zh_HK.UTF-8"}, {"LANG", "en_US"}},
       {"zh_HK"},
       RecorderLocale::ZhTw},
      {{{"LC_MESSAGES", "zh_SG"}, {"LANG", "zh_TW"}}, {"zh_SG"}, RecorderLocale::ZhCn},
      {{{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, {"C"}, RecorderLocale::En},
      {{}, {}, RecorderLocale::En},
  };
  for (const auto& c : cases) {
    auto languages = env_languages(c.env);
    EXPECT_EQ(languages, c.languages);
    EXPECT_EQ(resolve(languages), c.expected);
  }
}

TEST(RecorderLocale, IsChosenOnce) {
  quarn::testing::in_fresh_process([] {
    EXPECT_EQ(chosen_locale(), std::nullopt);
    EXPECT_EQ(chosen_title_language(), std::nullopt);
    EXPECT_EQ(current_locale(), RecorderLocale::En);
    EXPECT_EQ(&strings(), &EN);
    EXPECT_TRUE(set_locale(RecorderLocale::ZhCn));
    EXPECT_FALSE(set_locale(RecorderLocale::ZhTw));
    EXPECT_EQ(chosen_locale(), RecorderLocale::ZhCn);
    EXPECT_EQ(chosen_title_language(), recording::RecordingTitleLanguage::ZhCn);
    EXPECT_EQ(&strings(), &ZH_CN);
    EXPECT_EQ(strings().trayReview, "打开 Quarn 查看或重试");
  });
  // This process keeps English.
  EXPECT_EQ(chosen_locale(), std::nullopt);
}

TEST(RecorderTexts, StringsScriptHoldsTheWidgetTexts) {
  const std::string js = strings_js(RecorderLocale::ZhTw);
  const std::string head = "window.QUARN_WIDGET_LOCALE=\"zh-TW\";window.QUARN_WIDGET_STRINGS=";
  ASSERT_TRUE(js.starts_with(head));
  ASSERT_TRUE(js.ends_with(";"));
  auto object =
      json::parse_strict(std::string_view(js).substr(head.size(), js.size() - head.size() - 1));
  ASSERT_TRUE(object.has_value());
  ASSERT_EQ(object->size(), 32u);
  EXPECT_EQ(object->begin().key(), "detected");
  EXPECT_EQ((--object->end()).key(), "errorFailed");
  EXPECT_EQ((*object)["endedCountdown"], "{seconds} 秒後停止錄音");
  EXPECT_EQ((*object)["errorScreen"], "請在 macOS 系統設定允許「螢幕與系統音訊錄製」，然後重試。");
  EXPECT_FALSE(object->contains("traySignedOut"));
  // Keys in table order.
  std::size_t i = kFirstWidgetField;
  for (auto it = object->begin(); it != object->end(); ++it, ++i)
    EXPECT_EQ(it.key(), kStringFields[i].name);

  EXPECT_TRUE(strings_js(RecorderLocale::En).starts_with("window.QUARN_WIDGET_LOCALE=\"en\";"));
}

TEST(RecorderTexts, SpecialCharactersStandWhereTheTableHasThem) {
  const std::map<std::string, std::set<std::size_t>> rows = {
      {"\u2014", {1}},                       // em dash
      {"\u00b7", {9, 10, 11, 12, 46}},       // middle dot
      {"\u2026", {13, 18, 33}},              // ellipsis
      {"\u2303\u2325\u2318", {22, 23, 42}},  // control, option, command
  };
  for (const auto& [symbol, expected] : rows) {
    std::set<std::size_t> found;
    for (std::size_t i = 0; i < kStringFields.size(); ++i) {
      if ((EN.*kStringFields[i].member).find(symbol) != std::string_view::npos) found.insert(i);
    }
    EXPECT_EQ(found, expected) << symbol;
  }
  EXPECT_EQ(EN.trayPendingUnknown, "Pending recordings: \xE2\x80\x94");
  EXPECT_EQ(EN.trayNeedsAttention, EN.needsAttention);
}

TEST(RecorderTexts, TranslationsKeepEveryPlaceholderOnce) {
  auto count = [](std::string_view text, std::string_view placeholder) {
    std::size_t n = 0;
    for (auto at = text.find(placeholder); at != std::string_view::npos;
         at = text.find(placeholder, at + 1))
      ++n;
    return n;
  };
  for (const auto& field : kStringFields) {
    for (std::string_view placeholder : {"{app}", "{count}", "{elapsed}", "{seconds}"}) {
      const std::size_t in_english = count(EN.*field.member, placeholder);
      EXPECT_LE(in_english, 1u) << field.name;
      EXPECT_EQ(count(ZH_TW.*field.member, placeholder), in_english) << field.name;
      EXPECT_EQ(count(ZH_CN.*field.member, placeholder), in_english) << field.name;
    }
    EXPECT_FALSE((ZH_TW.*field.member).empty()) << field.name;
    EXPECT_FALSE((ZH_CN.*field.member).empty()) << field.name;
  }
}

TEST(RecorderTexts, FillReplacesEveryOccurrence) {
  EXPECT_EQ(fill(EN.trayPendingMany, "{count}", "3"), "3 pending recordings");
  EXPECT_EQ(fill(ZH_TW.settingsUnmute, "{app}", "Zoom"), "恢復提醒 Zoom");
  EXPECT_EQ(fill("{app} and {app}", "{app}", "{app}x"), "{app}x and {app}x");
  EXPECT_EQ(fill("no placeholder", "{app}", "x"), "no placeholder");
}

}  // namespace
}  // namespace quarn::recorder_locale
