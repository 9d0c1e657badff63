#include "app/bundle_report.h"

#include <cstring>

#include "app/startup_checks.h"
#include "common/crypto.h"

namespace quarn::app {

std::string bundle_report_document(const AppContext& context, std::string_view capability_output,
                                   std::string_view acl_output) {
  json::Value doc = json::Value::object();
  doc["marker"] = kBundleReportMarker;
  doc["channel"] = channel_name(context.channel());
  doc["identifier"] = context.identifier();
  doc["productName"] =
      context.product_name() ? json::Value(*context.product_name()) : json::Value(nullptr);
  if (const WindowConfig* main = context.main_window()) {
    doc["window"] = {{"label", main->label}, {"title", main->title}, {"url", main->url}};
  } else {
    doc["window"] = nullptr;
  }
  doc["capabilities"] = context.capabilities();
  doc["updater"] = context.updater() ? *context.updater() : json::Value(nullptr);
  if (const std::optional<RgbaImage> icon = context.default_icon()) {
    doc["defaultIcon"] = {
        {"height", icon->height}, {"width", icon->width}, {"rgbaSha256", sha256_hex(icon->rgba)}};
  } else {
    doc["defaultIcon"] = nullptr;
  }
  doc["trayIdentity"] =
      json::Value::array({"Quarn Bridge", "Open Quarn", "Quit Quarn Desktop", "Quarn Desktop"});
  doc["embeddedPolicy"] =
      embedded_policy_payload(context.authority(), capability_output, acl_output);
  return json::write_sorted(doc).value();
}

bool is_bundle_report_request(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "--quarn-inspect-bundle") == 0;
}

}  // namespace quarn::app
