// The bundle report: one JSON document describing the build (identity, channel, main
// window, capabilities, updater configuration, icon digest, tray identity, embedded policy),
// printed for `--quarn-inspect-bundle` without any toolkit, display, file or network.
#pragma once

#include <string>
#include <string_view>

#include "app/app_context.h"

namespace quarn::app {

// Fixed for this document format and version; never computed.
inline constexpr std::string_view kBundleReportMarker =
    "quarn-desktop-bundle-inspection-v2:6f1d0c52a8e94b37b2c5e0d47a91f368";

// The document's compact text, keys sorted at every level, without the final line feed.
// `capability_output` and `acl_output` are the carried texts the embedded policy is read from.
std::string bundle_report_document(const AppContext& context, std::string_view capability_output,
                                   std::string_view acl_output);
inline std::string bundle_report_document(const AppContext& context) {
  return bundle_report_document(context, context.capability_output(), context.acl_output());
}

// True only for exactly one argument, byte for byte "--quarn-inspect-bundle".
bool is_bundle_report_request(int argc, const char* const* argv);

}  // namespace quarn::app
