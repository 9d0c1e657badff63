// JSON lines in and out, as the desktop and the harnesses speak with the sidecar.
#pragma once

#include <cstddef>
#include <functional>

#include "common/json/json.h"

namespace quarn::bridge {

// The longest line the desktop may send the sidecar on its standard input.
inline constexpr std::size_t kMaxInputLine = 8 * 1024 * 1024;

// Reads `fd` until it ends, handing each line that is one JSON value to `on_line` in order (a
// repeated key keeps its last value); a line that is not JSON is skipped. A line longer than
// `max_line` ends the reading, as does `on_line` answering false. The bytes of every line are
// wiped once parsed, since a line may carry a secret. With `stop_fd`, reading also ends once
// that descriptor becomes readable. `on_invalid`, when given, hears of every line that is not
// JSON and of a line too long to read.
void read_json_lines(int fd, std::size_t max_line, const std::function<bool(json::Value)>& on_line,
                     int stop_fd = -1, const std::function<void()>& on_invalid = {});

// Writes `value` in compact form and a line feed with one write; false when that failed.
bool write_json_line(int fd, const json::Value& value);

}  // namespace quarn::bridge
