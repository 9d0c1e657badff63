// The configuration texts and artwork carried by the program, generated from config/ when it
// is built. Release builds carry their own channel's texts only; test builds carry all three.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/channel.h"

namespace quarn::app::embedded {

struct ChannelTexts {
  std::string_view document;      // the channel's configuration document
  std::string_view capabilities;  // capability build output: every capability, keys sorted
  std::string_view acl;           // ACL build output: the application's manifest, keys sorted
  std::string_view authority;     // resolved IPC authority: a JSON array of entries
};

std::optional<ChannelTexts> channel_texts(Channel channel);

// The production document, byte for byte, in the program of every channel.
std::string_view production_document();
std::span<const std::uint8_t> icon_png();
std::string_view offline_page();

}  // namespace quarn::app::embedded
