// The grep search's expression dialect, seen from outside: which lines each escape form finds
// in a small fixture (the same lines ripgrep finds, when it is installed), the forms that are
// refused, multi-line reports, and files too large to hold.
#include "attempts/file/search/search_pattern.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>

#include "attempts/file/search/file_search.h"
#include "attempts/file/search/line_search.h"
#include "attempts/file/search/search_io.h"
#include "temp_tree.h"

namespace quarn::file_attempts {
namespace search_pattern_test {

using testing::TempTree;

const char kFixture[] =
    "xx ABCD\n"                               // 1
    "\u03a9\u03bc\u03ad\u03b3\u03b1 greek\n"  // 2: Greek letters
    "tham_s\u1ed1_1\n"                        // 3: a Vietnamese identifier
    "ideographic\u3000space\n"                // 4: U+3000 ideographic space
    "vertical\vtab\n"                         // 5: vertical tab
    "digits \u0663\u0664\u0665\n"             // 6: Arabic-Indic digits
    "plain ascii words\n"                     // 7
    "a.b*c\n"                                 // 8
    "na\u00efve caf\u00e9\n"                  // 9
    "123 456\n"                               // 10
    "under_score\n";                          // 11

std::string text_of(const std::expected<std::string, SearchError>& r) {
  return r ? *r : "error: " + std::string(message(r.error()));
}

GrepSearch grep_for(const std::string& pattern, const char* mode = "content") {
  GrepSearch s;
  s.pattern = pattern;
  s.mode = mode;
  return s;
}

std::string grep(const TempTree& t, const GrepSearch& s) {
  return text_of(run_search(t.root(), SearchCommand{s}));
}

// The line numbers of "name:N:text" (ours) or "N:text" (ripgrep's) output lines.
std::string line_numbers(const std::string& out, bool with_name) {
  std::string numbers;
  for (std::size_t p = 0; p < out.size();) {
    std::size_t nl = out.find('\n', p);
    if (nl == std::string::npos) nl = out.size();
    std::string_view l(out.data() + p, nl - p);
    p = nl + 1;
    if (with_name) {
      const auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      l.remove_prefix(colon + 1);
    }
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    numbers += (numbers.empty() ? "" : " ") + std::string(l.substr(0, colon));
  }
  return numbers;
}

std::string ripgrep_lines(const std::string& file, const std::string& pattern) {
  std::string quoted = "'";
  for (const char c : pattern) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string cmd = "rg --no-config -n --no-filename -e " + quoted + " '" + file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return line_numbers(out, false);
}

bool have_ripgrep() { return ::system("rg --version >/dev/null 2>&1") == 0; }

TEST(SearchDialect, EscapeFormsFindTheSameLinesAsRipgrep) {
  TempTree t;
  t.file("f.txt", kFixture);
  struct Row {
    const char* pattern;
    const char* lines;
    const char* ripgrep = nullptr;  // ripgrep's spelling, where it has another
  };
  const Row rows[] = {
      {R"(\x41BCD)", "1"},
      {R"(\x{41}BCD)", "1"},
      {R"(\u0041BCD)", "1"},
      {R"(\u{41}BCD)", "1"},
      {R"(\U00000041BCD)", "1"},
      {R"(\pLBCD)", "1"},
      {R"(\PLABCD)", "1"},
      {R"(\p{Greek}+ greek)", "2"},
      {R"(^\PL+$)", "10"},
      {R"([\x41-\x43]BCD)", "1"},
      {R"([\p{Greek}\d]{3})", "2 6 10"},
      {R"(\Qa.b*c\E)", "8", R"(a\.b\*c)"},
      {R"(ABCD|tham)", "1 3"},
      {R"((?:x\x78) \x41)", "1"},
      {R"(caf\x{e9})", "9"},
      {R"(\bascii\b)", "7"},
      // Unicode classes.
      {R"(\w+_\w+_\d)", "3"},
      {R"(^\w+$)", "3 11"},
      {R"(ideographic\sspace)", "4"},
      {R"(vertical\stab)", "5"},
      {R"(\S\s\S)", "1 2 4 5 6 7 9 10"},
      {R"(\d{3})", "6 10"},
      {R"(^[^\d]+$)", "1 2 4 5 7 8 9 11"},
      {R"([^\w\s])", "8"},
      {R"([\W_]s)", "3 4 11"},
      {R"(c\Ws)", "4"},
      {R"(s\W_)", ""},  // "ố" is a word character
      {R"(\D\d$)", "3"},
      {R"((?i)ΩΜΈΓΑ)", "2"},
  };
  const bool ripgrep = have_ripgrep();
  if (!ripgrep) std::puts("ripgrep is not installed: checking the expected lines only");
  for (const Row& row : rows) {
    EXPECT_EQ(line_numbers(grep(t, grep_for(row.pattern)), true), row.lines) << row.pattern;
    if (ripgrep) {
      EXPECT_EQ(ripgrep_lines(t.path("f.txt"), row.ripgrep ? row.ripgrep : row.pattern), row.lines)
          << row.pattern;
    }
  }
}

TEST(SearchDialect, RefusedForms) {
  TempTree t;
  t.file("f.txt", kFixture);
  for (const char* pattern : {R"(\101)", R"(\0)", R"(x\1)", R"([\101])", R"(\u12)", R"(\u{D800})",
                              R"([^\W_])", R"(\x{110000})"}) {
    EXPECT_EQ(grep(t, grep_for(pattern)), "error: Search pattern is not a valid regular expression")
        << pattern;
  }
  // Text inside \Q...\E is never an escape.
  EXPECT_EQ(grep(t, grep_for(R"(\Q\101\E)")), "(no matches)\n");
}

TEST(SearchDialect, RequiredTextComesFromTheParsedPattern) {
  struct Row {
    const char* pattern;
    const char* required;
  };
  const Row rows[] = {
      {R"(\x41BCD)", "ABCD"},    {R"(\pLBCD)", "BCD"},
      {R"(\PLBCD)", "BCD"},      {R"(abc\.def)", "abc.def"},
      {R"(abcd*e)", "abc"},      {R"(abcd{0,2}e)", "abc"},
      {R"(abc{2}de)", "abc"},    {R"(ab|cdef)", ""},
      {R"((?i)abcdef)", ""},     {R"(x(?:abcdef)y)", ""},
      {R"(\Qa.b*c\E)", "a.b*c"}, {R"([abc]defg)", "defg"},
      {R"(abc\w+)", "abc"},      {R"(\u{263A}xy)", "\u263Axy"},
  };
  for (const Row& row : rows) {
    const auto p = translate_pattern(row.pattern);
    ASSERT_TRUE(p) << row.pattern;
    EXPECT_EQ(p->required, row.required) << row.pattern;
  }
}

TEST(SearchDialect, TextFinderAgreesWithPlainFind) {
  // Small alphabets make the rarest byte common, which sends the finder to its fallback.
  std::mt19937 rng(7);
  for (const std::string_view alphabet : {"ab", "abz_", "xyz\n"}) {
    for (int round = 0; round < 300; ++round) {
      auto random_text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
        return t;
      };
      const std::string needle = random_text(1 + rng() % 5);
      const std::string hay = random_text(rng() % 4000);
      EXPECT_EQ(TextFinder(needle).find(hay), hay.find(needle)) << needle << " in " << hay;
    }
  }
}

TEST(SearchDialect, MultilineReportsEachMatch) {
  TempTree t;
  t.file("m.txt", "a1 a2\nb a3\nstart\nend\n");
  GrepSearch s = grep_for(R"(a\d)", "count");
  s.multiline = true;
  EXPECT_EQ(grep(t, s), "m.txt:3\n");
  s.mode = "content";
  EXPECT_EQ(grep(t, s), "m.txt:1:a1 a2\nm.txt:1:a1 a2\nm.txt:2:b a3\n");
  // A match that spans lines, then one inside its last line: two reports.
  GrepSearch span = grep_for(R"(art\ne|nd)");
  span.multiline = true;
  EXPECT_EQ(grep(t, span), "m.txt:3:start\nend\nm.txt:4:end\n");
  // Empty matches: one per position, none right after a match.
  t.file("m.txt", "ab\n");
  GrepSearch empty = grep_for("b*", "count");
  empty.multiline = true;
  EXPECT_EQ(grep(t, empty), "m.txt:2\n");  // before "a", then "b"; none after it
}

TEST(SearchDialect, FilesPastTheHeldBoundAreSearched) {
  TempTree t;
  // Sparse: 70 MiB of zero bytes with no line end, then two short lines.
  t.file("big.bin", "");
  const int fd = ::open(t.path("big.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string tail = "\nneedle here\nlast\n";
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 70 << 20), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  GrepSearch s = grep_for("needle.*\\nlast");
  s.multiline = true;
  EXPECT_EQ(grep(t, s), "big.bin:2:needle here\nlast\n");
  EXPECT_EQ(grep(t, grep_for("^last", "content")), "big.bin:3:last\n");
  EXPECT_EQ(grep(t, grep_for("^\\x00", "files")), "big.bin\n");
}

TEST(SearchDialect, MappedFileCutShortReadsZerosAndSaysSo) {
  TempTree t;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  t.file("a.bin", std::string(3 * page, 'x'));
  t.file("b.bin", std::string(page, 'y'));
  const int a = ::open(t.path("a.bin").c_str(), O_RDONLY);
  const int b = ::open(t.path("b.bin").c_str(), O_RDONLY);
  {
    auto ma = MappedFile::map(a, 3 * page);
    auto mb = MappedFile::map(b, page);
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(ma->bytes()[0], 'x');
    ASSERT_EQ(::truncate(t.path("a.bin").c_str(), 0), 0);
    EXPECT_EQ(ma->bytes()[2 * page + 5], '\0');  // past the new end: no bus error
    EXPECT_TRUE(ma->changed());
    EXPECT_EQ(mb->bytes()[0], 'y');
    EXPECT_FALSE(mb->changed());
  }
  ::close(a);
  ::close(b);
}

}  // namespace search_pattern_test
}  // namespace quarn::file_attempts
