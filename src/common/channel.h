// The build channel and its service origin, fixed when the application is built.
#pragma once

#include <string_view>

namespace quarn {

enum class Channel { Production, Staging, Development };

Channel build_channel();
std::string_view channel_name(Channel channel);     // "production", "staging", "development"
std::string_view service_origin(Channel channel);  // from the build's origin table
inline std::string_view service_origin() { return service_origin(build_channel()); }

}  // namespace quarn
