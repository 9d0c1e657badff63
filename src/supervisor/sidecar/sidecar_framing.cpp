#include "supervisor/sidecar/sidecar_framing.h"

namespace quarn::supervisor {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The reader skips a UTF-8 byte-order mark at the start of a line; so does the scanner, or a
// line behind one would look like a scalar that can never be whole.
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

}  // namespace

void SidecarLineBuffer::reset_scan(std::size_t scanned) {
  lf_free_ = scanned_ = scanned;
  scan_ = {};
}

FramedOutput SidecarLineBuffer::push(std::string_view chunk) {
  FramedOutput out;
  if (bytes_.size() + chunk.size() > kSidecarLineBufferBytes) {
    bytes_.clear();
    reset_scan(0);
    out.rejected = true;
    return out;
  }
  bytes_.append(chunk);

  std::size_t start = 0;
  for (;;) {
    const std::size_t line_feed = bytes_.find('\n', std::max(start, lf_free_));
    if (line_feed == std::string::npos) break;
    const std::string_view line(bytes_.data() + start, line_feed - start);
    if (!line.empty()) {
      ++parses_;
      auto value = json::parse_strict(line);
      if (!value) {
        // What follows the bad line is framed with the next chunk.
        bytes_.erase(0, line_feed + 1);
        reset_scan(0);
        out.values.clear();
        out.rejected = true;
        return out;
      }
      out.values.push_back(std::move(*value));
    }
    start = line_feed + 1;
  }

  if (start > 0) {
    bytes_.erase(0, start);
    reset_scan(0);
  }
  lf_free_ = bytes_.size();
  scan(scanned_);
  if (!bytes_.empty() && may_be_complete()) {
    ++parses_;
    if (auto value = json::parse_strict(bytes_)) {
      out.values.push_back(std::move(*value));
      bytes_.clear();
      reset_scan(0);
    } else {
      // Blanks cannot change the outcome, and anything else after a closed value only adds
      // trailing bytes: the line is left for its line feed, or for a byte that could make it
      // whole after all.
      scan_.failed = true;
    }
  }
  return out;
}

void SidecarLineBuffer::scan(std::size_t from) {
  for (std::size_t i = from; i < bytes_.size(); ++i) {
    const char c = bytes_[i];
    if (scan_.in_string) {
      scan_.failed = false;
      if (scan_.escaped) {
        scan_.escaped = false;
      } else if (c == '\\') {
        scan_.escaped = true;
      } else if (c == '"') {
        scan_.in_string = false;
        if (scan_.depth == 0) scan_.complete = true;
      }
      continue;
    }
    if (!scan_.started && i == scan_.mark && scan_.mark < sizeof kByteOrderMark &&
        static_cast<unsigned char>(c) == kByteOrderMark[scan_.mark]) {
      ++scan_.mark;
      continue;
    }
    if (is_blank(c)) {
      if (scan_.scalar != Scalar::Start && scan_.scalar != Scalar::Dead) {
        scan_.scalar = Scalar::Ended;
      }
      continue;
    }
    if (scan_.complete) {
      scan_.trailing = true;
      continue;
    }
    if (!scan_.started) {
      scan_.started = true;
      scan_.failed = false;
      if (c == '{' || c == '[') {
        scan_.container = true;
        scan_.depth = 1;
      } else if (c == '"') {
        scan_.in_string = true;
      } else {
        scalar_byte(c);
      }
      continue;
    }
    if (!scan_.container) {
      scalar_byte(c);
      continue;
    }
    scan_.failed = false;
    if (c == '"') {
      scan_.in_string = true;
    } else if (c == '{' || c == '[') {
      ++scan_.depth;
    } else if ((c == '}' || c == ']') && --scan_.depth == 0) {
      scan_.complete = true;
    }
  }
  scanned_ = bytes_.size();
}

// Follows a top-level number or literal byte by byte, the first byte included.
void SidecarLineBuffer::scalar_byte(char c) {
  Scalar next = Scalar::Dead;
  const bool digit = c >= '0' && c <= '9';
  const bool exponent = c == 'e' || c == 'E';
  switch (scan_.scalar) {
    case Scalar::Start:
      if (c == '-') next = Scalar::Minus;
      if (digit) next = c == '0' ? Scalar::Zero : Scalar::Integer;
      for (std::string_view literal : {"true", "false", "null"}) {
        if (c == literal.front()) {
          next = Scalar::Literal;
          scan_.literal = literal;
          scan_.literal_seen = 1;
        }
      }
      break;
    case Scalar::Minus:
      if (digit) next = c == '0' ? Scalar::Zero : Scalar::Integer;
      break;
    case Scalar::Zero:
      if (c == '.') next = Scalar::Dot;
      if (exponent) next = Scalar::Exponent;
      break;
    case Scalar::Integer:
      if (digit) next = Scalar::Integer;
      if (c == '.') next = Scalar::Dot;
      if (exponent) next = Scalar::Exponent;
      break;
    case Scalar::Dot:
    case Scalar::Fraction:
      if (digit) next = Scalar::Fraction;
      if (exponent && scan_.scalar == Scalar::Fraction) next = Scalar::Exponent;
      break;
    case Scalar::Exponent:
      if (c == '+' || c == '-') next = Scalar::ExponentSign;
      if (digit) next = Scalar::ExponentDigits;
      break;
    case Scalar::ExponentSign:
    case Scalar::ExponentDigits:
      if (digit) next = Scalar::ExponentDigits;
      break;
    case Scalar::Literal:
      if (scan_.literal_seen < scan_.literal.size() && c == scan_.literal[scan_.literal_seen]) {
        next = Scalar::Literal;
        ++scan_.literal_seen;
      }
      break;
    case Scalar::Ended:
      scan_.trailing = true;
      break;
    case Scalar::Dead:
      break;
  }
  const bool whole = next == Scalar::Zero || next == Scalar::Integer || next == Scalar::Fraction ||
                     next == Scalar::ExponentDigits ||
                     (next == Scalar::Literal && scan_.literal_seen == scan_.literal.size());
  // A digit that keeps a whole number whole cannot mend a parse that failed (the number only
  // grew past what a double holds); any other byte may.
  if (!(whole && scan_.whole_scalar)) scan_.failed = false;
  scan_.scalar = next;
  scan_.whole_scalar = whole;
}

// Necessary for the buffer to parse as one value: brackets and quotes outside strings are
// counted exactly in any valid JSON text, and a top-level scalar is followed through the JSON
// grammar, so a value that could parse is never skipped.
bool SidecarLineBuffer::may_be_complete() const {
  if (!scan_.started || scan_.trailing || scan_.in_string || scan_.failed) return false;
  return scan_.scalar == Scalar::Start ? scan_.complete : scan_.whole_scalar;
}

}  // namespace quarn::supervisor
