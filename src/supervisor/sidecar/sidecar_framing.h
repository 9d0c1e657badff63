// Framing of a sidecar's standard output into JSON values: one value per line, and a last line
// that ends without a line feed is taken as soon as it is complete JSON.
//
// The buffer never holds more than 65,536 bytes. A line that arrives a few bytes at a time is
// neither searched for its line feed nor parsed again from its start for every piece: a small
// scanner follows strings, brackets and top-level scalars across chunks, the whole buffer is
// parsed only when it could hold one complete value, and a parse that failed is not tried again
// until a byte other than a blank could have changed its outcome.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace quarn::supervisor {

inline constexpr std::size_t kSidecarLineBufferBytes = 65'536;

// What one chunk of standard output yielded.
struct FramedOutput {
  std::vector<json::Value> values;  // complete values in output order; empty when rejected
  // The chunk would have overflowed the buffer (it was discarded with the buffer), or a line
  // was not exactly one JSON value (the values of the chunk before it are lost and the bytes
  // after it stay buffered for the next chunk).
  bool rejected = false;
};

class SidecarLineBuffer {
 public:
  FramedOutput push(std::string_view chunk);
  std::size_t buffered() const { return bytes_.size(); }
  // How many times the buffered bytes were handed to the JSON reader, lines and unfinished
  // lines together.
  std::size_t parses() const { return parses_; }

 private:
  // Where a top-level scalar stands in the JSON grammar of numbers and literals.
  // A line that is an object, an array or a string stays at Start.
  enum class Scalar {
    Start,
    Minus,
    Zero,
    Integer,
    Dot,
    Fraction,
    Exponent,
    ExponentSign,
    ExponentDigits,
    Literal,
    Ended,  // a blank followed it
    Dead,   // no byte can make it JSON any more
  };
  // Scanner state over bytes_[0, scanned_), valid while bytes_ holds no line feed there.
  struct Scan {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t mark = 0;    // bytes of a leading UTF-8 byte-order mark seen (0 to 3)
    bool started = false;    // a non-blank byte other than the mark was seen
    bool container = false;  // the value began with '{' or '['
    bool complete = false;   // a top-level object, array or string was closed
    bool trailing = false;   // something other than blanks followed a closed value
    Scalar scalar = Scalar::Start;
    std::string_view literal;      // "true", "false" or "null" while one is read
    std::size_t literal_seen = 0;  // its bytes seen so far
    bool whole_scalar = false;     // the scalar so far is a whole number or literal
    // A parse of the buffer failed and no byte since could make another succeed.
    bool failed = false;
  };
  void scan(std::size_t from);
  void scalar_byte(char c);
  bool may_be_complete() const;
  void reset_scan(std::size_t scanned);

  std::string bytes_;
  std::size_t lf_free_ = 0;  // bytes_[0, lf_free_) holds no line feed
  std::size_t scanned_ = 0;
  Scan scan_;
  std::size_t parses_ = 0;
};

}  // namespace quarn::supervisor
