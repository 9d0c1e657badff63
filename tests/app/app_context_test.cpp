#include "app/app_context.h"

#include <gtest/gtest.h>

#include "app/embedded_config.h"
#include "common/crypto.h"

namespace quarn::app {
namespace {

TEST(AppContext, ProductionDocument) {
  auto context = AppContext::create(Channel::Production);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->identifier(), "one.quarn.desktop");
  EXPECT_EQ(context->product_name(), "Quarn Desktop");
  EXPECT_EQ(context->package().version.text(), "0.3.4");
  EXPECT_EQ(context->package().package_name, "quarn-desktop");
  const WindowConfig* main = context->main_window();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Quarn Desktop");
  EXPECT_EQ(main->url, std::string(service_origin(Channel::Production)) + "/workspace/agents");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 640);
  EXPECT_TRUE(main->resizable);
  EXPECT_FALSE(main->drag_drop_enabled);
  EXPECT_FALSE(main->fullscreen);
  EXPECT_EQ(context->capabilities(), json::Value::array({"production", "recorder-widget"}));
  ASSERT_NE(context->updater(), nullptr);
  EXPECT_EQ(context->plugins().size(), 1u);
  // The carried production text is the production document.
  EXPECT_EQ(embedded::channel_texts(Channel::Production)->document,
            embedded::production_document());
}

TEST(AppContext, ChannelVariantsDifferOnlyWhereTheChannelSays) {
  auto production = AppContext::create(Channel::Production);
  ASSERT_TRUE(production.has_value());
  const char* identifiers[] = {"one.quarn.desktop.staging", "one.quarn.desktop.development"};
  int i = 0;
  for (Channel channel : {Channel::Staging, Channel::Development}) {
    auto context = AppContext::create(channel);
    ASSERT_TRUE(context.has_value()) << context.error();
    const std::string origin(service_origin(channel));
    EXPECT_EQ(context->identifier(), identifiers[i++]);
    EXPECT_EQ(context->main_window()->url, origin + "/workspace/agents");
    EXPECT_EQ(context->capabilities(),
              json::Value::array({std::string(channel_name(channel)), "recorder-widget"}));
    EXPECT_EQ(context->updater()->at("endpoints"),
              json::Value::array({origin + "/api/desktop/updates/{{target}}/{{current_version}}"}));
    EXPECT_NE(context->updater()->at("pubkey"), production->updater()->at("pubkey"));
    // Everything else is the production document's.
    json::Value a = context->config(), b = production->config();
    for (auto* doc : {&a, &b}) {
      doc->erase("identifier");
      (*doc)["app"]["windows"][0].erase("url");
      (*doc)["app"]["security"].erase("capabilities");
      (*doc)["plugins"].erase("updater");
    }
    EXPECT_EQ(a, b);
  }
  // A staging build keeps the production text, whose updater is the production one.
  auto kept = json::parse_strict(embedded::production_document());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["plugins"]["updater"], *production->updater());
}

TEST(AppContext, IconAndEmbeddedPage) {
  auto context = AppContext::create(Channel::Production);
  ASSERT_TRUE(context.has_value());
  // The artwork whole, and shrunk to fit a side; a side beyond it leaves it as it is.
  for (auto [max_side, side] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{
                                    std::nullopt, 1024},
                                {64, 64},
                                {2048, 1024}}) {
    const std::optional<RgbaImage> icon = context->default_icon(max_side);
    ASSERT_TRUE(icon.has_value()) << side;
    EXPECT_EQ(icon->width, side);
    EXPECT_EQ(icon->height, side);
    EXPECT_EQ(icon->rgba.size(), std::size_t{side} * side * 4);
    // Corners are transparent, the centre of the ring's hole is opaque.
    EXPECT_EQ(icon->rgba[3], 0) << side;
    EXPECT_EQ(icon->rgba[(side / 2 * side + side / 2) * 4 + 3], 255) << side;
  }

  auto page = context->asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string_view::npos);
  EXPECT_NE(page->find("Connect to the internet and reopen Quarn Desktop."),
            std::string_view::npos);
  EXPECT_EQ(page->find("<script"), std::string_view::npos);
  for (const char* other :
       {"/", "index.html", "/index.htm", "/widget.js", "/index.html/", "/INDEX.HTML", ""}) {
    EXPECT_FALSE(context->asset(other).has_value()) << other;
  }
}

TEST(AppContext, MalformedValuesFailCreation) {
  const auto texts = *embedded::channel_texts(Channel::Production);
  std::string document(texts.document);
  auto replaced = [&](std::string from, std::string to) {
    std::string copy = document;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  struct Case {
    const char* what;
    std::string document;
    std::string authority;
    std::vector<std::uint8_t> icon;
  };
  const std::vector<std::uint8_t> icon(embedded::icon_png().begin(), embedded::icon_png().end());
  const std::string authority(texts.authority);
  const Case cases[] = {
      {"version not semantic", replaced("\"0.3.4\"", "\"0.3\""), authority, icon},
      {"version with leading zero", replaced("\"0.3.4\"", "\"0.03.4\""), authority, icon},
      {"not JSON", "{", authority, icon},
      {"window width a string", replaced("\"width\": 1280", "\"width\": \"wide\""), authority,
       icon},
      {"URL pattern with a path", document,
       R"([{"command":"get_runtime_status","windows":["main"],"url":"https://quarn.one/workspace/*"}])",
       icon},
      {"empty window pattern", document,
       R"([{"command":"get_runtime_status","windows":[""],"local":true}])", icon},
      {"icon not a PNG", document, authority, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto context = AppContext::create_from(
        {Channel::Production, c.document, texts.capabilities, texts.acl, c.authority, c.icon, ""});
    EXPECT_FALSE(context.has_value()) << c.what;
  }
  // Without icon artwork the context has no default icon; the rest is unchanged.
  auto plain = AppContext::create_from(
      {Channel::Production, document, texts.capabilities, texts.acl, authority, {}, ""});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->default_icon().has_value());
  EXPECT_FALSE(plain->default_icon(64).has_value());
}

TEST(SemVer, Forms) {
  for (const char* good : {"0.3.4", "10.20.30", "1.0.0-rc.1", "1.0.0+build.5", "1.0.0-alpha-1+x"}) {
    auto v = SemVer::parse(good);
    ASSERT_TRUE(v.has_value()) << good;
    EXPECT_EQ(v->text(), good);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "a.b.c", "1.2.3-a..b", " 1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarn::app
