// The build channel and its service origin, fixed when the application is built.
#pragma once

#include <string_view>

namespace quarn {

enum class Channel { Production, Staging, Development };

Channel build_channel();
std::string_view channel_name(Channel channel);  // "production", "staging", "development"
// The build's origin table. In test builds only, QUARN_TEST_SERVICE_ORIGIN (an origin such as
// "http://127.0.0.1:8080") takes the place of the build channel's origin, so that the real
// executable can be pointed at a loopback service; release builds have no such hook.
std::string_view service_origin(Channel channel);
// The origin the build carries for `channel`, whatever a test hook says.
std::string_view built_service_origin(Channel channel);
inline std::string_view service_origin() { return service_origin(build_channel()); }

}  // namespace quarn
