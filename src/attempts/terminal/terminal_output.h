// The bounded output of a terminal session: a ring of the most recent bytes, addressed by stream
// offset, and the character-boundary rules of reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::terminal {

inline constexpr std::size_t kOutputCapacity = 1024 * 1024;

// A byte ring of fixed capacity: appends cost what they copy, and what no longer fits falls
// off the front. Storage grows with use up to the capacity.
class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity = kOutputCapacity) : capacity_(capacity) {}

  std::size_t size() const { return size_; }
  unsigned char front() const { return static_cast<unsigned char>(at(0)); }
  // Appends `bytes`; returns how many bytes fell off the front to make room.
  std::size_t append(std::string_view bytes);
  void pop_front();
  void clear();
  // Up to `length` bytes starting `from` bytes after the front.
  std::string copy(std::size_t from, std::size_t length) const;

 private:
  char at(std::size_t i) const { return storage_[(head_ + i) % storage_.size()]; }

  std::size_t capacity_;
  std::vector<char> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The stream state a session's readers fill: `dropped` is the offset of the first byte still
// held and `total` the number of bytes read, so dropped + held bytes = total.
struct OutputStream {
  OutputRing buffer;
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  bool suppressed = false;  // counted but not kept, for privacy

  // Adds one read of the process's output. When old bytes fall off the front, the front is
  // moved on to a character boundary (so the held output may be a few bytes under the capacity).
  void add(std::string_view bytes);
  // Forgets everything held and keeps nothing from now on.
  void suppress();
};

// How many bytes at the end of `chunk` begin a multi-byte character that the chunk does not
// finish (0 to 3); ill-formed bytes are not counted.
std::size_t incomplete_tail(std::string_view chunk);

}  // namespace quarn::terminal
