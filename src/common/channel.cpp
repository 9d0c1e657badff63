#include "common/channel.h"

namespace quarn {

Channel build_channel() {
  constexpr std::string_view kChannel = QUARN_CHANNEL;
  if constexpr (kChannel == "production") {
    return Channel::Production;
  } else if constexpr (kChannel == "staging") {
    return Channel::Staging;
  } else {
    static_assert(kChannel == "development", "QUARN_CHANNEL must be production, staging or development");
    return Channel::Development;
  }
}

std::string_view channel_name(Channel channel) {
  switch (channel) {
    case Channel::Production: return "production";
    case Channel::Staging: return "staging";
    case Channel::Development: return "development";
  }
  return "development";
}

std::string_view service_origin(Channel channel) {
  switch (channel) {
    case Channel::Production: return QUARN_ORIGIN_PRODUCTION;
    case Channel::Staging: return QUARN_ORIGIN_STAGING;
    case Channel::Development: return QUARN_ORIGIN_DEVELOPMENT;
  }
  return QUARN_ORIGIN_DEVELOPMENT;
}

}  // namespace quarn
