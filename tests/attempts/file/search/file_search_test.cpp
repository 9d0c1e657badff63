#include "attempts/file/search/file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attempts/file/search/search_io.h"
#include "attempts/file/utf8.h"
#include "temp_tree.h"

namespace quarn::file_attempts {
namespace file_search_test {

using testing::TempTree;

const std::string kNote0 =
    "\n[truncated: 0 results shown; narrow the pattern, the glob or the path]\n";

std::string note(int shown) {
  return "\n[truncated: " + std::to_string(shown) +
         " results shown; narrow the pattern, the glob or the path]\n";
}

std::string text_of(const std::expected<std::string, SearchError>& r) {
  return r ? *r : "error: " + std::string(message(r.error()));
}

std::string glob(const TempTree& t, const std::string& pattern,
                 std::optional<std::string> path = std::nullopt, std::uint32_t limit = 1000) {
  return text_of(run_search(t.root(), SearchCommand{GlobSearch{pattern, std::move(path), limit}}));
}

GrepSearch grep_for(const std::string& pattern, const char* mode = "content") {
  GrepSearch s;
  s.pattern = pattern;
  s.mode = mode;
  return s;
}

std::string grep(const TempTree& t, const GrepSearch& s, unsigned threads = 1) {
  return text_of(run_search(t.root(), SearchCommand{s}, SearchOptions{threads}));
}

// The lines of a result, sorted and joined by spaces (the walk order is the directory's own).
std::string sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < out.size();) {
    const auto nl = out.find('\n', p);
    lines.push_back(out.substr(p, nl - p));
    p = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : " ") + l;
  return joined;
}

// The files of the walk below `dir`, in walk order, relative to it.
std::vector<std::string> walk_files(const std::string& dir) {
  auto w = search_walk(dir, std::nullopt, std::nullopt);
  std::vector<std::string> out;
  WalkItem item;
  while (w->next(item))
    if (!item.error && item.kind == EntryKind::file)
      out.emplace_back(item.path.substr(dir.size() + 1));
  return out;
}

// ---- glob search ---------------------------------------------------------------------------

TEST(GlobSearch, PatternForms) {
  TempTree t;
  t.file("main.rs", "", 100);
  t.file("src/main.rs", "", 300);
  t.file("src/a/main.rs", "", 200);
  t.file("lib/src", "", 50);
  t.file("src/lib.rs", "", 40);
  struct Case {
    const char* pattern;
    const char* expected;
  };
  const Case cases[] = {
      {"main.rs", "src/main.rs\nsrc/a/main.rs\nmain.rs\n"},  // newest first
      {"src/main.rs", "src/main.rs\n"},
      {"src", "lib/src\n"},  // a file named src, not the files inside the directory src
      {"src/", "(no matches)\n"},
      {"**/a/*.rs", "src/a/main.rs\n"},
      {"*.rs", "src/main.rs\nsrc/a/main.rs\nmain.rs\nsrc/lib.rs\n"},
      {"#main.rs", "(no matches)\n"},  // a comment
      {"   ", "(no matches)\n"},       // a blank line
      {"!main.rs", "(no matches)\n"},  // a negated pattern matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(glob(t, c.pattern), c.expected) << c.pattern;
}

TEST(GlobSearch, SkipsHiddenIgnoredAndLinkedFilesWithoutARepository) {
  TempTree t;
  t.file("a.rs", "");
  t.file(".hidden.rs", "");
  t.file(".kept.rs", "");
  t.file("ignored.rs", "");
  t.file("other.rs", "");
  t.file("build/x.rs", "");
  t.file("deep/dir/y.rs", "");
  t.file(".gitignore", "ignored.rs\nbuild/\n!.kept.rs\n");
  t.file("deep/.ignore", "y.rs\n");
  t.symlink("a.rs", "link.rs");
  t.symlink("deep", "linkdir");
  t.symlink("/etc/hostname", "outside.rs");
  EXPECT_EQ(glob(t, "*.rs"), ".kept.rs\na.rs\nother.rs\n");
}

TEST(GlobSearch, RepositoryExcludeAndParentRule) {
  TempTree t;
  t.file(".gitignore", "*.log\n");
  t.file("plain/sub/a.log", "");
  t.file("plain/sub/a.txt", "");
  // A repository below: the ignore files above it do not apply inside it, its exclude does.
  t.file("repo/.git/info/exclude", "excluded.txt\n");
  t.file("repo/sub/b.log", "");
  t.file("repo/sub/excluded.txt", "");
  t.file("repo/sub/kept.txt", "");
  EXPECT_EQ(glob(t, "*.*", "plain/sub"), "a.txt\n");  // the root's .gitignore reaches down
  EXPECT_EQ(glob(t, "*.*", "repo/sub"), "b.log\nkept.txt\n");
  EXPECT_EQ(glob(t, "*.*", "repo"), "sub/b.log\nsub/kept.txt\n");
}

TEST(GlobSearch, IgnoreFilesReachIntoNestedRepositories) {
  TempTree t;
  t.file(".ignore", "*.gen\n");
  t.file(".gitignore", "*.tmp\n");
  t.file("inner/.git/HEAD", "");
  t.file("inner/.ignore", "!keep.gen\n");
  t.file("inner/a.gen", "");
  t.file("inner/keep.gen", "");
  t.file("inner/b.tmp", "");
  t.file("inner/c.txt", "");
  // .ignore is no git file: it applies below the repository root; .gitignore stops there.
  const std::string expected = "b.tmp\nc.txt\nkeep.gen\n";
  EXPECT_EQ(glob(t, "*.*", "inner"), expected);
  std::string from_top;
  for (const char* f : {"b.tmp", "c.txt", "keep.gen"}) from_top += std::string("inner/") + f + "\n";
  EXPECT_EQ(glob(t, "inner/*"), from_top);
}

TEST(GlobSearch, PathsAreRelativeToTheSearchDirectory) {
  TempTree t;
  t.file("src/a/b.rs", "");
  t.file(".config/settings.rs", "");
  t.file(".config/.secret.rs", "");
  EXPECT_EQ(glob(t, "*.rs", "src"), "a/b.rs\n");
  EXPECT_EQ(glob(t, "*.rs", ".config"), "settings.rs\n");  // the hidden start directory is walked
  EXPECT_EQ(glob(t, "*.rs"), "src/a/b.rs\n");
}

TEST(GlobSearch, OrderTiesAndLimit) {
  TempTree t;
  t.file("b.txt", "", 500, 7);
  t.file("a.txt", "", 500, 7);
  t.file("c.txt", "", 500, 9);  // later by nanoseconds
  t.file("old.txt", "", 10);
  t.file("new.txt", "", 900);
  EXPECT_EQ(glob(t, "*.txt"), "new.txt\nc.txt\na.txt\nb.txt\nold.txt\n");
  EXPECT_EQ(glob(t, "*.txt", std::nullopt, 2), "new.txt\nc.txt\n" + note(2));
  EXPECT_EQ(glob(t, "*.txt", std::nullopt, 5), "new.txt\nc.txt\na.txt\nb.txt\nold.txt\n");
}

TEST(GlobSearch, StopsCollectingAfterFourTimesTheLimit) {
  TempTree t;
  for (int i = 0; i < 10; ++i) t.file("f" + std::to_string(i) + ".txt", "", 100 + i);
  // Make the newest file overall one of the last five in walk order: it is never collected.
  const auto order = walk_files(t.root());
  ASSERT_EQ(order.size(), 10u);
  t.set_mtime(order[7], 5000, 0);
  t.set_mtime(order[2], 4000, 0);
  EXPECT_EQ(glob(t, "*.txt", std::nullopt, 1), order[2] + "\n" + note(1));
}

TEST(SearchOutput, CapAndClosingNote) {
  SearchOutput out;
  EXPECT_FALSE(out.push_line(std::string(SearchOutput::kCap, 'x')));  // needs the newline too
  EXPECT_TRUE(out.truncated());
  EXPECT_FALSE(out.push_line("short"));  // nothing more after the first refusal
  EXPECT_EQ(std::move(out).finish(0, false), "(no matches)\n" + kNote0);

  SearchOutput fits;
  EXPECT_TRUE(fits.push_line(std::string(SearchOutput::kCap - 1, 'x')));
  EXPECT_FALSE(fits.push_line(""));
  const std::string text = std::move(fits).finish(1, false);
  EXPECT_EQ(text.size(), SearchOutput::kCap + note(1).size());  // the note may pass the cap

  SearchOutput flagged;
  EXPECT_TRUE(flagged.push_line("a"));
  EXPECT_EQ(std::move(flagged).finish(1, true), "a\n" + note(1));
}

TEST(GlobSearch, DisplayPathsReplaceBytesThatAreNotUtf8) {
  TempTree t;
  t.file("bad\xff.txt", "");
  EXPECT_EQ(glob(t, "bad*"), "bad\uFFFD.txt\n");
  struct Case {
    const char* bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"ok \u00e9", "ok \u00e9"},
      {"a\xF0\x9F\x98", "a\uFFFD"},              // a cut sequence is one replacement
      {"\xC0\x80", "\uFFFD\uFFFD"},              // bytes that never start a sequence
      {"\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},  // a surrogate
      {"\xE2\x82", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.bytes;
}

// ---- errors --------------------------------------------------------------------------------

TEST(Search, ErrorTexts) {
  TempTree t;
  t.file("file.txt", "x");
  t.dir("dir");
  t.symlink("/", "escape");
  t.symlink(t.root(), "root-link");
  struct Case {
    std::string root;
    std::optional<std::string> path;
    const char* expected;
  };
  const Case scope_cases[] = {
      {t.root() + "/missing", std::nullopt, "File root is unavailable"},
      {t.path("root-link"), std::nullopt, "File root identity changed"},
      {t.root(), "../x", "Search scope is invalid"},
      {t.root(), "a//b", "Search scope is invalid"},
      {t.root(), "missing", "Search scope is unavailable"},
      {t.root(), "file.txt", "Search scope escapes the granted root"},
      {t.root(), "escape", "Search scope escapes the granted root"},
  };
  for (const auto& c : scope_cases) {
    const auto r = run_search(c.root, SearchCommand{GlobSearch{"*", c.path, 1000}});
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(message(r.error()), c.expected);
    GrepSearch g = grep_for("x");
    g.path = c.path;
    const auto r2 = run_search(c.root, SearchCommand{g});
    ASSERT_FALSE(r2) << c.expected;
    EXPECT_EQ(message(r2.error()), c.expected);
  }
  EXPECT_EQ(glob(t, "[abc"), "error: Glob pattern is invalid");
  EXPECT_EQ(grep(t, grep_for("(")), "error: Search pattern is not a valid regular expression");
  EXPECT_EQ(grep(t, grep_for("a{2000}")),
            "error: Search pattern is not a valid regular expression");
  GrepSearch bad_glob = grep_for("x");
  bad_glob.glob = "[x";
  EXPECT_EQ(grep(t, bad_glob), "error: Search glob is invalid");
  GrepSearch bad_type = grep_for("x");
  bad_type.file_type = "nosuch";
  EXPECT_EQ(grep(t, bad_type), "error: Search file type is unknown");
  // The root as given with a trailing "/" is the same root, component by component.
  EXPECT_EQ(glob(t, "file.txt", "dir/.."), "error: Search scope is invalid");
  EXPECT_EQ(text_of(run_search(t.root() + "/", SearchCommand{GlobSearch{"file.txt", {}, 1000}})),
            "file.txt\n");
  // Bounds other than the path are the command's validity rule: such a command is not run.
  EXPECT_EQ(glob(t, "file.txt", std::nullopt, 0), "error: File read request is invalid");
  GrepSearch wide = grep_for("x");
  wide.context_lines = 21;
  EXPECT_EQ(grep(t, wide), "error: File read request is invalid");
}

TEST(Search, NestingLimitOfTheExpression) {
  TempTree t;
  t.file("a.txt", "x\n");
  auto nested = [](int depth) { return std::string(depth, '(') + "x" + std::string(depth, ')'); };
  EXPECT_EQ(grep(t, grep_for(nested(250), "files")), "a.txt\n");
  EXPECT_EQ(grep(t, grep_for(nested(251), "files")),
            "error: Search pattern is not a valid regular expression");
}

// ---- grep search ---------------------------------------------------------------------------

TEST(GrepSearch, ModesContentFilesCount) {
  TempTree t;
  t.file("a.txt", "alpha\nbeta\nalpha two\nalpha three\n");
  EXPECT_EQ(grep(t, grep_for("alpha")), "a.txt:1:alpha\na.txt:3:alpha two\na.txt:4:alpha three\n");
  EXPECT_EQ(grep(t, grep_for("alpha", "files")), "a.txt\n");
  EXPECT_EQ(grep(t, grep_for("alpha", "count")), "a.txt:3\n");
  EXPECT_EQ(grep(t, grep_for("gamma")), "(no matches)\n");
  GrepSearch limited = grep_for("alpha", "count");
  limited.limit = 1;  // the count itself is not cut by the limit
  EXPECT_EQ(grep(t, limited), "a.txt:3\n");
  GrepSearch two = grep_for("alpha");
  two.limit = 2;
  EXPECT_EQ(grep(t, two), "a.txt:1:alpha\na.txt:3:alpha two\n" + note(2));
}

TEST(GrepSearch, LineModeMatchesEachLineOnItsOwn) {
  TempTree t;
  t.file("a.txt", "x two\nalpha end\nalpha\r\nbeta alpha\n");
  t.file("b.txt", "one alpha\ntwo\n");
  struct Case {
    const char* pattern;
    const char* expected;  // count lines, sorted
  };
  const Case cases[] = {
      {"alpha", "a.txt:3 b.txt:1"},      // plain text
      {"(?:alpha)", "a.txt:3 b.txt:1"},  // the same through the automaton
      {"two\\s+alpha", "(no matches)"},  // a match across a line end is no line match
      {"\\Aalpha|^beta", "a.txt:3"},     // \A is the start of each line here
      {"alpha$", "a.txt:1 b.txt:1"},     // "$" does not match before a CR
      {"^two$", "b.txt:1"},
      // Patterns whose certain text is only part of them (a wrong guess would lose matches).
      {"alphaa*", "a.txt:3 b.txt:1"},
      {"alphx?a", "a.txt:3 b.txt:1"},
      {"alpha{0,2} end", "a.txt:1"},
      {"(?i)ALPHA", "a.txt:3 b.txt:1"},
      {"al(?:p)ha", "a.txt:3 b.txt:1"},
      {"alp\\x68a", "a.txt:3 b.txt:1"},
      {"zzz|alpha", "a.txt:3 b.txt:1"},
      {"[xyz] two", "a.txt:1"},
      {"\\w+ alpha", "a.txt:1 b.txt:1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sorted_lines(grep(t, grep_for(c.pattern, "count"))), c.expected) << c.pattern;
}

TEST(GrepSearch, LimitNoteDependsOnWhatTheWalkStillYields) {
  TempTree t;
  t.file("m.txt", "hit\n");
  GrepSearch s = grep_for("hit", "files");
  s.limit = 1;
  EXPECT_EQ(grep(t, s), "m.txt\n");  // the matching file is the last item: no note
  t.file("other.txt", "nothing\n");
  const auto order = walk_files(t.root());
  const bool m_last = order.back() == "m.txt";
  EXPECT_EQ(grep(t, s), m_last ? "m.txt\n" : "m.txt\n" + note(1));
  t.file("n.txt", "hit\n");
  const std::string out = grep(t, s);
  EXPECT_TRUE(out == "m.txt\n" + note(1) || out == "n.txt\n" + note(1)) << out;
}

TEST(GrepSearch, ContextLinesComeBeforeEachMatch) {
  TempTree t;
  t.file("f.txt", "one\ntwo\nthree\nfour\nhit five\nhit six\nseven\n");
  t.file("g.txt", "hit first\nsecond\n");
  GrepSearch s = grep_for("hit");
  s.context_lines = 2;
  s.path = std::nullopt;
  s.glob = "f.txt";
  EXPECT_EQ(grep(t, s),
            "f.txt-3-three\nf.txt-4-four\nf.txt:5:hit five\n"
            "f.txt-4-four\nf.txt-5-hit five\nf.txt:6:hit six\n");
  s.glob = "g.txt";
  EXPECT_EQ(grep(t, s), "g.txt:1:hit first\n");
  s.limit = 1;  // context lines do not count as results
  s.glob = "f.txt";
  EXPECT_EQ(grep(t, s), "f.txt-3-three\nf.txt-4-four\nf.txt:5:hit five\n" + note(1));
}

TEST(GrepSearch, CrlfLinesKeepTheirCarriageReturnOnlyInMatches) {
  TempTree t;
  t.file("w.txt", "before\r\nhit\r\n");
  GrepSearch s = grep_for("hit");
  s.context_lines = 1;
  EXPECT_EQ(grep(t, s), "w.txt-1-before\nw.txt:2:hit\r\n");
  EXPECT_EQ(grep(t, grep_for("hit$")), "(no matches)\n");  // "$" is not before a CR
}

TEST(GrepSearch, MultilineMatchIsOneResult) {
  TempTree t;
  t.file("m.txt", "one\ntwo\nstart here\nend here\nfive\n");
  GrepSearch s = grep_for("start.*\\nend");
  EXPECT_EQ(grep(t, s), "(no matches)\n");  // line by line a match never spans lines
  s.multiline = true;
  EXPECT_EQ(grep(t, s), "m.txt:3:start here\nend here\n");
  GrepSearch anchors = grep_for("^t.*o$");
  anchors.multiline = true;
  EXPECT_EQ(grep(t, anchors), "m.txt:2:two\n");
  GrepSearch two_on_a_line = grep_for("e");
  two_on_a_line.multiline = true;
  two_on_a_line.mode = "count";
  EXPECT_EQ(grep(t, two_on_a_line), "m.txt:7\n");  // each match is a report of its own
}

TEST(GrepSearch, ByteOrderMarks) {
  TempTree t;
  // UTF-16LE with a byte-order mark: "zero\nhéllo\n".
  t.file("le.txt", std::string("\xFF\xFE"
                               "z\0e\0r\0o\0\n\0h\0\xE9\0l\0l\0o\0\n\0",
                               24));
  t.file("be.txt", std::string("\xFE\xFF\0h\0\xE9\0y\0\n", 10));
  t.file("u8.txt", "\xEF\xBB\xBFh\xC3\xA9llo\n");
  GrepSearch s = grep_for("^h\u00e9");
  s.context_lines = 1;  // the UTF-16 file is not UTF-8: no context lines for it
  const std::string out = grep(t, s);
  EXPECT_NE(out.find("le.txt:2:h\u00e9llo\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("le.txt-1-"), std::string::npos) << out;
  EXPECT_NE(out.find("be.txt:1:h\u00e9y\n"), std::string::npos) << out;
  EXPECT_NE(out.find("u8.txt:1:h\u00e9llo\n"), std::string::npos) << out;
}

TEST(GrepSearch, FileWithAnInvalidMatchingLineContributesNothing) {
  TempTree t;
  t.file("bad.txt", "hit one\nhit \xff\xfe\nhit three\n");
  t.file("ok.txt", "\xff not matching\nhit\n");
  EXPECT_EQ(grep(t, grep_for("hit", "count")), "ok.txt:1\n");
  GrepSearch s = grep_for("hit");
  s.context_lines = 1;  // ok.txt is not UTF-8 as a whole: its match comes without context
  EXPECT_EQ(grep(t, s), "ok.txt:2:hit\n");
}

TEST(GrepSearch, OutputCapReachedByTheFirstLine) {
  TempTree t;
  t.file("big.txt", "hit" + std::string(SearchOutput::kCap, 'x') + "\nhit\n");
  EXPECT_EQ(grep(t, grep_for("hit")), "(no matches)\n" + kNote0);
  t.file("big.txt", "hit\n" + std::string(SearchOutput::kCap - 20, 'y') + "hit\n");
  EXPECT_EQ(grep(t, grep_for("hit")), "big.txt:1:hit\n" + note(1));
}

TEST(GrepSearch, GlobAndFileTypeDecideWhatIsSearched) {
  TempTree t;
  t.file(".env", "KEY=hit\n");
  t.file("a.md", "hit\n");
  t.file("b.rs", "hit\n");
  t.file(".hidden.rs", "hit\n");
  t.file("ignored.rs", "hit\n");
  t.file(".gitignore", "ignored.rs\n");
  t.file("UPPER.MD", "hit\n");
  struct Case {
    std::optional<std::string> glob;
    std::optional<std::string> type;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "UPPER.MD a.md b.rs"},
      {".env", std::nullopt, ".env"},  // a plain glob keeps a hidden file
      {"*.rs", std::nullopt, ".hidden.rs b.rs ignored.rs"},
      {"*.md", std::nullopt, "a.md"},  // globs stay case-sensitive
      {"!*.md", std::nullopt, "UPPER.MD b.rs"},
      {std::nullopt, "rust",
       ".hidden.rs b.rs"},       // the type keeps a hidden file, not an ignored one
      {"*.md", "rust", "a.md"},  // with a plain glob the type changes nothing
  };
  for (const auto& c : cases) {
    GrepSearch s = grep_for("HIT", "files");
    s.case_insensitive = true;
    s.glob = c.glob;
    s.file_type = c.type;
    // Compared as sets: the walk order is the directory's own.
    EXPECT_EQ(sorted_lines(grep(t, s)), c.expected)
        << c.glob.value_or("-") << " " << c.type.value_or("-");
  }
}

TEST(GrepSearch, LinksAndSpecialFilesAreNotSearched) {
  TempTree t;
  t.file("real/a.txt", "hit\n");
  t.symlink("real/a.txt", "link.txt");
  t.symlink("real", "linkdir");
  t.fifo("pipe.txt");
  EXPECT_EQ(grep(t, grep_for("hit", "files")), "real/a.txt\n");
  // A file is opened after the walk relative to its directory: a link or a FIFO swapped in
  // meanwhile is refused without waiting, and a directory swapped for a link changes nothing.
  const int dir = ::open(t.path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::rename(t.path("real").c_str(), t.path("moved").c_str()), 0);
  t.symlink("/etc", "real");
  const int fd = open_regular_file_at(dir, "a.txt");
  EXPECT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::unlink(t.path("moved/a.txt").c_str()), 0);
  t.symlink("/etc/hostname", "moved/a.txt");
  EXPECT_EQ(open_regular_file_at(dir, "a.txt"), -1);
  ASSERT_EQ(::unlink(t.path("moved/a.txt").c_str()), 0);
  t.fifo("moved/a.txt");
  EXPECT_EQ(open_regular_file_at(dir, "a.txt"), -1);
  ::close(dir);
}

TEST(GrepSearch, ThreadsDoNotChangeTheOutput) {
  TempTree t;
  for (int d = 0; d < 8; ++d)
    for (int f = 0; f < 40; ++f)
      t.file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
             (f % 3 == 0 ? "hit " : "miss ") + std::to_string(f) + "\nline\nhit again\n");
  t.file("d3/.gitignore", "f1*.txt\n");
  for (const char* mode : {"content", "files", "count"}) {
    for (const std::uint32_t limit : {5u, 1000u}) {
      GrepSearch s = grep_for("hit", mode);
      s.limit = limit;
      s.context_lines = 1;
      const std::string one = grep(t, s, 1);
      EXPECT_EQ(grep(t, s, 4), one);
      EXPECT_EQ(grep(t, s, 0), one);
    }
  }
  // The glob search stops collecting early with a small limit, while threads are still ahead.
  for (const std::uint32_t limit : {3u, 1000u}) {
    const SearchCommand c{GlobSearch{"f2*.txt", std::nullopt, limit}};
    const std::string one = text_of(run_search(t.root(), c, SearchOptions{1}));
    EXPECT_EQ(text_of(run_search(t.root(), c, SearchOptions{4})), one);
    EXPECT_EQ(text_of(run_search(t.root(), c, SearchOptions{0})), one);
  }
}

}  // namespace file_search_test
}  // namespace quarn::file_attempts
