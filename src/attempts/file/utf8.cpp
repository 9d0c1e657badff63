#include "attempts/file/utf8.h"

#include "common/unicode.h"

namespace quarn::file_attempts {
namespace {

// Length of the well-formed sequence led by `b` (0 when `b` cannot lead one) and the range of
// its second byte (Unicode Table 3-7).
int lead_length(unsigned char b, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

// Length of the valid sequence at s[i], or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  unsigned char lo, hi;
  const int len = lead_length(static_cast<unsigned char>(s[i]), lo, hi);
  if (len == 0) {
    bad = 1;
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<std::size_t>(len);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

void Utf8Validator::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && ok_; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (need_ > 0) {
      if (c < lo_ || c > hi_) {
        ok_ = false;
        return;
      }
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (c < 0x80) continue;
    const int len = lead_length(c, lo_, hi_);
    if (len == 0) {
      ok_ = false;
      return;
    }
    need_ = len - 1;
  }
}

}  // namespace quarn::file_attempts
