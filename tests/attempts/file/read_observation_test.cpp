#include "attempts/file/read_observation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "image_fixtures.h"
#include "scratch_dir.h"

namespace quarn::file_attempts {
namespace {

namespace fs = std::filesystem;

class ReadObservationTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& bytes) {
    quarn::testing::write_text(fs::path(root_) / relative, bytes);
  }

  static FileReadRequest file(std::string path, bool image = false) {
    FileReadRequest r;
    r.relative_path = std::move(path);
    if (image) r.image = true;
    return r;
  }

  static FileReadRequest glob(std::string pattern) {
    FileReadRequest r;
    r.search = SearchCommand{GlobSearch{std::move(pattern), std::nullopt, kDefaultSearchLimit}};
    return r;
  }

  quarn::testing::ScratchDir dir_;
  std::string root_ = dir_.path().string();
};

TEST_F(ReadObservationTest, TextIsReturnedAsRead) {
  write("notes/a.txt", "first\nsecond\n");
  auto got = read_observation(root_, file("notes/a.txt"));
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_EQ(got->bytes, "first\nsecond\n");
  EXPECT_FALSE(got->preview);

  FileReadRequest ranged = file("notes/a.txt");
  ranged.range = ByteRange{6, 12};
  EXPECT_EQ(read_observation(root_, ranged).value().bytes, "second");

  auto missing = read_observation(root_, file("notes/b.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "File is unavailable");
}

TEST_F(ReadObservationTest, ImagesAreKnownByContentNotName) {
  using namespace fixtures;
  write("shots/photo.jpg", png(solid(40, 30, 0x12345678)));
  write("shots/anim.png", "GIF89a" + std::string(30, '\0'));

  auto preview = read_observation(root_, file("shots/photo.jpg", true));
  ASSERT_TRUE(preview) << message(preview.error());
  ASSERT_TRUE(preview->preview);
  EXPECT_EQ(preview->preview->width, 40u);
  EXPECT_EQ(preview->preview->height, 30u);
  Image decoded = decode_png(preview->bytes);
  EXPECT_EQ(rgba_of(decoded, 5, 5), 0x12345678u);

  auto gif = read_observation(root_, file("shots/anim.png", true));
  ASSERT_FALSE(gif);
  EXPECT_EQ(message(gif.error()), "Image must be PNG, JPEG or WebP");

  // Without image the same file is plain bytes.
  auto raw = read_observation(root_, file("shots/photo.jpg"));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->preview);
  EXPECT_TRUE(raw->bytes.starts_with("\x89PNG"));
}

TEST_F(ReadObservationTest, SearchOutputAndErrorsPassThrough) {
  write("src/main.c", "int main() {}\n");
  write("README", "hello\n");
  auto found = read_observation(root_, glob("*.c"));
  ASSERT_TRUE(found) << message(found.error());
  EXPECT_EQ(found->bytes, run_search(root_, *glob("*.c").search).value());
  EXPECT_NE(found->bytes.find("main.c"), std::string::npos);
  EXPECT_FALSE(found->preview);

  // A search is never a file read, even when a path is also given.
  FileReadRequest both = glob("*.c");
  both.relative_path = "README";
  EXPECT_EQ(read_observation(root_, both).value().bytes, found->bytes);

  FileReadRequest scoped = glob("*.c");
  std::get<GlobSearch>(scoped.search->command).path = "missing";
  auto refused = read_observation(root_, scoped);
  auto direct = run_search(root_, *scoped.search);
  ASSERT_FALSE(refused);
  ASSERT_FALSE(direct);
  EXPECT_EQ(message(refused.error()), message(direct.error()));
}

}  // namespace
}  // namespace quarn::file_attempts
