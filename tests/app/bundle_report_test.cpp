#include "app/bundle_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/embedded_config.h"
#include "common/crypto.h"

namespace quarn::app {
namespace {

std::string read_data(const char* name) {
  std::ifstream in(std::string(QUARN_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BundleReport, ProductionDocumentEqualsGoldenLine) {
  if (service_origin(Channel::Production) != "https://quarn.one" ||
      service_origin(Channel::Staging) != "https://staging.quarn.one") {
    GTEST_SKIP() << "the golden line is written for the default origins";
  }
  auto context = AppContext::create(Channel::Production);
  ASSERT_TRUE(context.has_value()) << context.error();
  // The golden line was made from the icon file by an independent PNG reader.
  EXPECT_EQ(bundle_report_document(*context) + "\n", read_data("production_bundle_report.json"));
  EXPECT_EQ(
      sha256_hex(context->default_icon()->rgba),
      json::parse_strict(bundle_report_document(*context))->at("defaultIcon").at("rgbaSha256"));
}

TEST(BundleReport, AbsentWindowAndIconPrintNull) {
  const auto texts = *embedded::channel_texts(Channel::Production);
  std::string document(texts.document);
  document.replace(document.find("\"label\": \"main\""), 15, "\"label\": \"other\"");
  auto context = AppContext::create_from({Channel::Production,
                                          document,
                                          texts.capabilities,
                                          texts.acl,
                                          texts.authority,
                                          {},
                                          texts.document});
  ASSERT_TRUE(context.has_value()) << context.error();
  auto doc = json::parse_strict(bundle_report_document(*context));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->at("window").is_null());
  EXPECT_TRUE(doc->at("defaultIcon").is_null());
  EXPECT_EQ(doc->size(), 10u);
  // The tray's identity does not depend on the language.
  EXPECT_EQ(doc->at("trayIdentity"), json::Value::array({"Quarn Bridge", "Open Quarn",
                                                         "Quit Quarn Desktop", "Quarn Desktop"}));
}

TEST(BundleReport, OnlyTheExactSwitchAlone) {
  struct Case {
    std::vector<const char*> args;
    bool inspect;
  };
  const Case cases[] = {
      {{"quarn-desktop", "--quarn-inspect-bundle"}, true},
      {{"quarn-desktop"}, false},
      {{"quarn-desktop", "--quarn-inspect-bundle", "x"}, false},
      {{"quarn-desktop", "--quarn-inspect-bundle", "--quarn-inspect-bundle"}, false},
      {{"quarn-desktop", "--QUARN-INSPECT-BUNDLE"}, false},
      {{"quarn-desktop", "--quarn-inspect-bundle=1"}, false},
      {{"quarn-desktop", "--quarn-inspect-bundle "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bundle_report_request(static_cast<int>(c.args.size()), c.args.data()), c.inspect)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

}  // namespace
}  // namespace quarn::app
