// The error of every recording store operation.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::recording {

enum class ManifestError : std::uint8_t {
  Invalid,        // bad input, a refused name, a broken rule, a record that does not decode
  Unavailable,    // a storage call failed
  Quarantined,    // a durable file is quarantined
  AlreadyExists,  // the recording's directory already exists
};

std::string_view message(ManifestError error);

}  // namespace quarn::recording
