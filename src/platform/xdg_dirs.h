// The XDG base directories of this user, from the environment (absolute values only), else
// their defaults under the home directory; the home directory from HOME, else the password
// database.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace quarn::platform {

std::expected<std::string, std::string> home_directory();
std::expected<std::string, std::string> xdg_data_home();    // ~/.local/share
std::expected<std::string, std::string> xdg_config_home();  // ~/.config
std::expected<std::string, std::string> xdg_cache_home();   // ~/.cache
std::expected<std::string, std::string> xdg_state_home();   // ~/.local/state
std::optional<std::string> xdg_runtime_dir();               // none when unset

}  // namespace quarn::platform
