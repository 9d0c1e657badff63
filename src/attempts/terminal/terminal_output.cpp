#include "attempts/terminal/terminal_output.h"

#include <algorithm>
#include <cstring>

namespace quarn::terminal {

std::size_t OutputRing::append(std::string_view bytes) {
  std::size_t fell_off = 0;
  if (bytes.size() > capacity_) {
    fell_off = bytes.size() - capacity_;
    bytes.remove_prefix(fell_off);
  }
  // Grow the storage while it is short of the capacity and the held bytes are not wrapped.
  if (storage_.size() < capacity_ && head_ == 0 && size_ == storage_.size()) {
    std::size_t grow = std::min(bytes.size(), capacity_ - storage_.size());
    storage_.insert(storage_.end(), bytes.begin(), bytes.begin() + static_cast<long>(grow));
    size_ += grow;
    bytes.remove_prefix(grow);
    if (bytes.empty()) return fell_off;
  }
  const std::size_t n = storage_.size();
  while (!bytes.empty()) {
    std::size_t tail = (head_ + size_) % n;
    std::size_t piece = std::min(bytes.size(), n - tail);
    std::memcpy(storage_.data() + tail, bytes.data(), piece);
    bytes.remove_prefix(piece);
    std::size_t room = n - size_;
    if (piece <= room) {
      size_ += piece;
    } else {
      size_ = n;
      head_ = (head_ + piece - room) % n;
      fell_off += piece - room;
    }
  }
  return fell_off;
}

void OutputRing::pop_front() {
  if (size_ == 0) return;
  head_ = (head_ + 1) % storage_.size();
  --size_;
}

void OutputRing::clear() {
  storage_.clear();
  storage_.shrink_to_fit();
  head_ = 0;
  size_ = 0;
}

std::string OutputRing::copy(std::size_t from, std::size_t length) const {
  if (from >= size_) return {};
  length = std::min(length, size_ - from);
  std::string out(length, '\0');
  std::size_t start = (head_ + from) % storage_.size();
  std::size_t first = std::min(length, storage_.size() - start);
  std::memcpy(out.data(), storage_.data() + start, first);
  std::memcpy(out.data() + first, storage_.data(), length - first);
  return out;
}

void OutputStream::add(std::string_view bytes) {
  total += bytes.size();
  if (suppressed) {
    dropped = total;
    return;
  }
  std::size_t fell_off = buffer.append(bytes);
  if (fell_off == 0) return;
  dropped += fell_off;
  while (buffer.size() > 0 && (buffer.front() & 0xC0) == 0x80) {
    buffer.pop_front();
    ++dropped;
  }
}

void OutputStream::suppress() {
  suppressed = true;
  buffer.clear();
  dropped = total;
}

std::size_t incomplete_tail(std::string_view chunk) {
  const std::size_t length = chunk.size();
  for (std::size_t k = 1; k <= 3 && k <= length; ++k) {
    auto byte = static_cast<unsigned char>(chunk[length - k]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = byte >= 0xF0 && byte <= 0xF4   ? 4
                       : byte >= 0xE0 && byte <= 0xEF ? 3
                       : byte >= 0xC2 && byte <= 0xDF ? 2
                                                      : 1;
    if (need <= k) return 0;
    if (k >= 2) {
      // The second byte of a sequence has a narrower range after some lead bytes.
      auto second = static_cast<unsigned char>(chunk[length - k + 1]);
      unsigned char lo = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
      if (second < lo || second > hi) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace quarn::terminal
