// File-system helpers of the search: opening without following links and without blocking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quarn::file_attempts {

// Opens the entry `name` of the directory `dir_fd` read-only, without following a link (a link
// swapped in after the walk fails to open) and without blocking (a FIFO cannot stall the
// search), and only when it is a regular file. Returns the descriptor or -1.
int open_regular_file_at(int dir_fd, const char* name);

// Opens a directory below `dir_fd` by one name, not following a link. Returns the descriptor
// or -1 (errno set).
int open_directory_at(int dir_fd, const char* name);

// Reads the regular file `name` inside `dir_fd` (not following a link, without blocking) when
// it holds at most `max_bytes`. None when it is missing, not a regular file, unreadable or
// larger than that.
std::optional<std::string> read_small_file_at(int dir_fd, const char* name, std::size_t max_bytes);

}  // namespace quarn::file_attempts
