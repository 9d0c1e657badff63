#include "attempts/file/search/line_search.h"

#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "attempts/file/search/search_io.h"
#include "attempts/file/search/search_pattern.h"
#include "common/unicode.h"

namespace quarn::file_attempts {
namespace {

constexpr std::size_t kChunk = 64u << 10;  // stays in the cache the copy from the kernel fills

re2::StringPiece piece(const char* p, std::size_t n) { return re2::StringPiece(p, n); }

// Whether the pattern is plain text, without any character that means something to the
// expression syntax.
bool plain_text(std::string_view p) {
  for (const char c : p) {
    if (std::strchr("\\.+*?()|[]{}^$\n", c) != nullptr || c == '\0') return false;
  }
  return !p.empty();
}

std::unique_ptr<RE2> compile(const std::string& pattern, bool case_insensitive, bool dot_nl) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(!case_insensitive);
  o.set_dot_nl(dot_nl);
  o.set_max_mem(LineMatcher::kCompiledSizeLimit);
  o.set_log_errors(false);
  o.set_never_capture(true);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return nullptr;
  return re;
}

std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<unsigned>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}
// A growable byte buffer that does not clear what it allocates (std::string would zero every
// piece before it is read into).
class Buffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Room for `n` more bytes after the end; `commit` then counts the ones written.
  char* tail(std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t cap = std::max(size_ + n, capacity_ * 2);
      std::unique_ptr<char[]> grown(new char[cap]);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = cap;
    }
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view s) {
    std::memcpy(tail(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    *tail(1) = c;
    ++size_;
  }
  void drop_front(std::size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() { size_ = 0; }
  // Gives memory back after an unusually large file.
  void trim(std::size_t keep) {
    if (capacity_ > keep) {
      data_.reset();
      capacity_ = size_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Turns a file's bytes into the text that is matched: drops a UTF-8 byte-order mark, and
// transcodes UTF-16 that starts with a byte-order mark (ill-formed units become U+FFFD).
class LineDecoder {
 public:
  bool passthrough() const { return mode_ == Mode::raw; }

  void feed(std::string_view in, Buffer& out) {
    if (mode_ == Mode::unknown) {
      pending_.append(in);
      if (pending_.size() < 3) return;
      sniff(out);
      return;
    }
    if (mode_ == Mode::raw) {
      out.append(in);
      return;
    }
    pending_.append(in);
    decode(out);
  }

  void finish(Buffer& out) {
    if (mode_ == Mode::unknown) sniff(out);
    if (mode_ == Mode::raw) return;
    decode(out);
    if (!pending_.empty() || high_ != 0) append_code_point(out, 0xFFFD);
    pending_.clear();
    high_ = 0;
  }

 private:
  enum class Mode { unknown, raw, le, be };

  void sniff(Buffer& out) {
    std::string_view p = pending_;
    if (p.starts_with("\xEF\xBB\xBF")) {
      mode_ = Mode::raw;
      out.append(p.substr(3));
    } else if (p.starts_with("\xFF\xFE") || p.starts_with("\xFE\xFF")) {
      mode_ = p[0] == '\xFF' ? Mode::le : Mode::be;
      pending_.erase(0, 2);
      decode(out);
      return;
    } else {
      mode_ = Mode::raw;
      out.append(p);
    }
    pending_.clear();
  }

  static void append_code_point(Buffer& out, std::uint32_t cp) {
    unicode::append_utf8(out, static_cast<char32_t>(cp));
  }

  void decode(Buffer& out) {
    std::size_t i = 0;
    for (; i + 1 < pending_.size(); i += 2) {
      const auto a = static_cast<unsigned char>(pending_[i]);
      const auto b = static_cast<unsigned char>(pending_[i + 1]);
      const std::uint32_t unit = mode_ == Mode::le ? (b << 8 | a) : (a << 8 | b);
      if (high_ != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          append_code_point(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
          high_ = 0;
          continue;
        }
        append_code_point(out, 0xFFFD);
        high_ = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_code_point(out, 0xFFFD);
      } else {
        append_code_point(out, unit);
      }
    }
    pending_.erase(0, i);
  }

  Mode mode_ = Mode::unknown;
  std::string pending_;
  std::uint32_t high_ = 0;
};

// Rough rank of how often each byte occurs in source text and prose (higher is more common).
std::uint8_t byte_rank(unsigned char b) {
  static constexpr std::string_view kByFrequency =
      " etaoinsrhldcu\nmfpgwybv,.k_()=;\"-/'x:0>1*<{}2j#&q\t$[]z3+!EASTRIONL4CDP5M96F87BU"
      "HGW%|@?\\VYK^X~`JQZ";
  const auto at = kByFrequency.find(static_cast<char>(b));
  if (at == std::string_view::npos) return b >= 0x80 ? 40 : 0;
  return static_cast<std::uint8_t>(255 - at * 2);
}

}  // namespace

TextFinder::TextFinder(std::string text) : text_(std::move(text)) {
  for (std::size_t i = 1; i < text_.size(); ++i) {
    if (byte_rank(static_cast<unsigned char>(text_[i])) <
        byte_rank(static_cast<unsigned char>(text_[rare_at_])))
      rare_at_ = i;
  }
}

std::size_t TextFinder::find(std::string_view hay) const {
  const std::size_t m = text_.size();
  if (m == 0) return 0;
  if (hay.size() < m) return std::string_view::npos;
  const char rare = text_[rare_at_];
  const char* base = hay.data();
  const std::size_t last_start = hay.size() - m;  // the last place an occurrence can begin
  std::size_t misses = 0;
  for (std::size_t from = 0; from <= last_start;) {
    const void* hit = std::memchr(base + from + rare_at_, rare, last_start - from + 1);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t start = static_cast<const char*>(hit) - base - rare_at_;
    if (std::memcmp(base + start, text_.data(), m) == 0) return start;
    from = start + 1;
    // A byte that is common here after all: memmem does better from now on.
    if (++misses > 16 && misses * 64 > from) {
      const void* rest = ::memmem(base + from, hay.size() - from, text_.data(), m);
      return rest == nullptr ? std::string_view::npos
                             : static_cast<std::size_t>(static_cast<const char*>(rest) - base);
    }
  }
  return std::string_view::npos;
}

LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

std::optional<LineMatcher> LineMatcher::build(std::string_view pattern, bool case_insensitive,
                                              bool multiline) {
  auto translated = translate_pattern(pattern);
  if (!translated) return std::nullopt;
  LineMatcher m;
  m.case_insensitive_ = case_insensitive;
  m.multiline_ = multiline;
  m.check_every_line_ = !multiline && translated->text_boundaries;
  m.literal_ =
      !multiline && !case_insensitive && plain_text(pattern) && unicode::is_valid_utf8(pattern);
  if (m.literal_) m.literal_text_ = TextFinder(std::string(pattern));
  if (!multiline && !case_insensitive && !m.literal_)
    m.required_ = TextFinder(std::move(translated->required));
  // "(?m)": "^" and "$" also match at line boundaries. In line mode the scan only proposes
  // lines; each proposal that crosses a line end is confirmed on its line alone.
  m.scan_ = compile("(?m)" + translated->re2, case_insensitive, multiline);
  if (!m.scan_) return std::nullopt;
  if (!multiline) {
    m.line_ = compile(translated->re2, case_insensitive, false);
    if (!m.line_) return std::nullopt;
  }
  return m;
}

bool LineMatcher::search_lines(std::string_view region, std::uint64_t& line,
                               ReportSink& sink) const {
  const char* base = region.data();
  const std::size_t n = region.size();
  std::size_t counted = 0;  // `line` is the number of the line that starts here
  auto report = [&](std::size_t ls, std::size_t le) {
    if (sink.wants_line_numbers()) line += count_newlines(base + counted, ls - counted);
    counted = ls;
    return sink.report(line, region.substr(ls, le - ls));
  };

  if (!required_.empty() && required_.find(region) == std::string_view::npos) {
    // Text that every match needs is missing: no line of the region can match.
  } else if (literal_) {
    // Plain text matches where it occurs; a substring search finds it faster than the automaton.
    for (std::size_t pos = 0; pos < n;) {
      const std::size_t at = literal_text_.find(region.substr(pos));
      if (at == std::string_view::npos) break;
      const std::size_t s = pos + at;
      const void* prev = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
      const std::size_t ls = prev ? static_cast<const char*>(prev) - base + 1 : pos;
      const void* nl = std::memchr(base + s, '\n', n - s);
      const std::size_t le = nl ? static_cast<const char*>(nl) - base : n;
      if (!report(ls, le)) return false;
      pos = le + 1;
    }
  } else if (check_every_line_) {
    for (std::size_t ls = 0; ls < n;) {
      const void* nl = std::memchr(base + ls, '\n', n - ls);
      const std::size_t le = nl ? static_cast<const char*>(nl) - base : n;
      if (RE2::PartialMatch(piece(base + ls, le - ls), *line_) && !report(ls, le)) return false;
      ls = le + 1;
    }
  } else {
    const re2::StringPiece text(base, n);
    std::size_t pos = 0;
    while (pos < n) {
      re2::StringPiece m;
      if (!scan_->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
      const std::size_t s = static_cast<std::size_t>(m.data() - base);
      const std::size_t e = s + m.size();
      if (s >= n) break;
      const void* prev = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
      const std::size_t ls = prev ? static_cast<const char*>(prev) - base + 1 : pos;
      const void* nl = std::memchr(base + s, '\n', n - s);
      const std::size_t le = nl ? static_cast<const char*>(nl) - base : n;
      const bool hit = e <= le || RE2::PartialMatch(piece(base + ls, le - ls), *line_);
      if (hit && !report(ls, le)) return false;
      pos = le + 1;
    }
  }
  if (sink.wants_line_numbers()) line += count_newlines(base + counted, n - counted);
  return true;
}

bool LineMatcher::search_multiline(std::string_view text, ReportSink& sink) const {
  const char* base = text.data();
  const std::size_t n = text.size();
  // A position at the very end belongs to a line only when the last line has no newline.
  const bool open_last_line = n > 0 && base[n - 1] != '\n';
  std::uint64_t line = 1;
  std::size_t counted = 0;
  std::size_t last_end = std::string_view::npos;  // where the previous match ended

  // The position after the character that starts at `at` (an empty match moves on by one
  // character, never into the middle of one).
  auto next_char = [&](std::size_t at) {
    ++at;
    while (at < n && (static_cast<unsigned char>(base[at]) & 0xC0) == 0x80) ++at;
    return at;
  };

  const re2::StringPiece whole(base, n);
  std::size_t pos = 0;
  while (pos <= n) {
    re2::StringPiece m;
    if (!scan_->Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) break;
    const std::size_t s = static_cast<std::size_t>(m.data() - base);
    const std::size_t e = s + m.size();
    if (e == s && s == last_end) {  // an empty match right where the last one ended
      if (s >= n) break;
      pos = next_char(s);
      continue;
    }
    if (s == n && !open_last_line) break;
    const void* prev = s > counted ? ::memrchr(base + counted, '\n', s - counted) : nullptr;
    const std::size_t ls = prev ? static_cast<const char*>(prev) - base + 1 : counted;
    line += count_newlines(base + counted, ls - counted);
    counted = ls;
    // The match's last byte decides its last line; a match that ends with a newline ends on
    // the line that newline closes.
    const std::size_t last = e > s ? e - 1 : s;
    std::size_t le = n;
    if (last < n) {
      const void* nl = std::memchr(base + last, '\n', n - last);
      if (nl) le = static_cast<const char*>(nl) - base;
    }
    std::string_view t = text.substr(ls, le - ls);
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (!sink.report(line, t)) return false;
    last_end = e;
    pos = e > s ? e : next_char(s);
  }
  return true;
}

bool LineMatcher::search_text(std::string_view text, ReportSink& sink) const {
  if (multiline_) return search_multiline(text, sink);
  std::uint64_t line = 1;
  return search_lines(text, line, sink);
}

bool LineMatcher::search_mapped(int fd, std::size_t from, std::uint64_t line,
                                ReportSink& sink) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= from) return false;
  auto map = MappedFile::map(fd, static_cast<std::size_t>(st.st_size));
  if (!map) return false;
  std::string_view text = map->bytes().substr(from);
  bool ok;
  if (multiline_) {
    ok = search_multiline(text, sink);
  } else {
    ok = search_lines(text, line, sink);
  }
  // A file cut short meanwhile was partly read as zero bytes: what was found is not its text.
  return ok && !map->changed();
}

bool LineMatcher::search(int fd, ReportSink& sink, std::optional<std::uint64_t> size) const {
  // One buffer per thread, reused from file to file.
  thread_local Buffer buf;
  thread_local Buffer raw;
  buf.clear();
  struct Trim {
    ~Trim() {
      buf.trim(4 * kChunk);
      raw.trim(4 * kChunk);
    }
  } trim;
  LineDecoder decoder;
  std::uint64_t line = 1;
  bool eof = false;
  std::uint64_t read_total = 0;  // bytes taken from the file
  bool last_short = false;       // the last read gave less than it asked for

  // Appends the next piece of the file to `buf`; false on a read error.
  auto read_more = [&]() -> bool {
    if (!sink.keep_going()) return false;
    for (;;) {
      ssize_t got;
      if (size && read_total == *size && read_total > 0 && last_short) {
        got = 0;  // a short read already reached the size: the end
      } else if (decoder.passthrough()) {
        got = ::read(fd, buf.tail(kChunk), kChunk);
        if (got > 0) buf.commit(static_cast<std::size_t>(got));
      } else {
        raw.clear();
        got = ::read(fd, raw.tail(kChunk), kChunk);
        if (got > 0) decoder.feed(std::string_view(raw.data(), static_cast<std::size_t>(got)), buf);
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      read_total += static_cast<std::uint64_t>(got);
      last_short = static_cast<std::size_t>(got) < kChunk;
      if (got == 0) {
        eof = true;
        decoder.finish(buf);
      }
      return true;
    }
  };
  // Past this many bytes held, text that is the file's own bytes is searched in a mapping of
  // the file instead: the buffer then starts at file offset `read_total - buf.size()` (a
  // dropped byte-order mark is exactly the difference).
  auto mapped_from_here = [&]() {
    return search_mapped(fd, static_cast<std::size_t>(read_total - buf.size()), line, sink);
  };

  if (multiline_) {
    while (!eof) {
      if (buf.size() > kMaxHeldBytes && decoder.passthrough()) return mapped_from_here();
      if (!read_more()) return false;
    }
    return search_multiline(buf.view(), sink);
  }

  std::size_t unscanned = 0;  // no newline before this offset of `buf`
  while (true) {
    while (!eof && buf.size() < kChunk) {
      if (!read_more()) return false;
    }
    std::size_t end = buf.size();
    if (!eof) {
      const void* nl = ::memrchr(buf.data() + unscanned, '\n', buf.size() - unscanned);
      if (nl == nullptr) {
        // One line longer than a piece: read on.
        unscanned = buf.size();
        if (buf.size() > kMaxHeldBytes && decoder.passthrough()) return mapped_from_here();
        if (!read_more()) return false;
        continue;
      }
      end = static_cast<const char*>(nl) - buf.data() + 1;
    }
    if (!search_lines(std::string_view(buf.data(), end), line, sink)) return false;
    if (eof) return true;
    buf.drop_front(end);
    unscanned = 0;
  }
}

}  // namespace quarn::file_attempts
