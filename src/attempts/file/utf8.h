// UTF-8 that arrives in pieces, and the lossy conversion of display paths (whole texts are
// checked with unicode::is_valid_utf8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::file_attempts {

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the Unicode standard's recommended practice).
std::string lossy_utf8(std::string_view bytes);

// Checks UTF-8 that arrives in pieces; a sequence may be split between pieces.
class Utf8Validator {
 public:
  void feed(std::string_view bytes);
  bool ok_so_far() const { return ok_; }
  bool finish() const { return ok_ && need_ == 0; }  // true when everything fed was valid

 private:
  bool ok_ = true;
  int need_ = 0;                         // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
};

}  // namespace quarn::file_attempts
