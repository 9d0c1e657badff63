#include "platform/computer_consent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scratch_dir.h"
#include "scripted_dialogs.h"

namespace quarn::platform {
namespace {

using testing::ScratchDir;
using testing::ScriptedDialogs;

class FakeDesktop final : public DesktopAccess {
 public:
  bool display = true;
  bool xtest = true;
  bool display_reachable() override { return display; }
  bool synthetic_input() override { return xtest; }
};

class ComputerConsentTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  ScriptedDialogs dialogs;
  ComputerConsent consent{dir.path().string(), desktop};
};

TEST_F(ComputerConsentTest, NothingRecordedGrantsNothingWithoutAsking) {
  EXPECT_FALSE(consent.screen_recording());
  EXPECT_FALSE(consent.accessibility());
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "computer-consent.json"));
}

TEST_F(ComputerConsentTest, EachCapabilityIsAskedOnceAndSurvivesARestart) {
  dialogs.queue(true);
  dialogs.queue(true);
  consent.request(dialogs);
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].title, "Allow Quarn Desktop to capture windows?");
  EXPECT_EQ(dialogs.shown()[1].title, "Allow Quarn Desktop to control windows?");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "computer-consent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ComputerConsent restarted(dir.path().string(), desktop);
  EXPECT_TRUE(restarted.screen_recording());
  EXPECT_TRUE(restarted.accessibility());
  // Both are granted: asking again shows nothing.
  restarted.request(dialogs);
  EXPECT_EQ(dialogs.shown().size(), 2u);
}

TEST_F(ComputerConsentTest, ADeclinedOrUnshownQuestionGrantsNothing) {
  dialogs.queue(false);
  dialogs.queue(std::unexpected(trust::DialogUnavailable{}));
  consent.request(dialogs);
  EXPECT_FALSE(consent.screen_recording());
  EXPECT_FALSE(consent.accessibility());

  dialogs.queue(true);  // screen capture only this time
  dialogs.queue(false);
  consent.request(dialogs);
  EXPECT_TRUE(consent.screen_recording());
  EXPECT_FALSE(consent.accessibility());
  EXPECT_EQ(dialogs.shown().size(), 4u);
}

TEST_F(ComputerConsentTest, TheDesktopMustStillOfferWhatWasGranted) {
  dialogs.answer_by_default(true);
  desktop->xtest = false;
  consent.request(dialogs);
  EXPECT_EQ(dialogs.shown().size(), 1u);  // input control is not offered, so not asked
  EXPECT_TRUE(consent.screen_recording());
  EXPECT_FALSE(consent.accessibility());

  desktop->xtest = true;
  consent.request(dialogs);
  EXPECT_TRUE(consent.accessibility());
  desktop->display = false;
  EXPECT_FALSE(consent.screen_recording());
  EXPECT_TRUE(consent.record().screen_capture);
}

TEST_F(ComputerConsentTest, AMalformedOrRemovedRecordGrantsNothing) {
  for (const char* content : {"{\"screenCapture\": \"yes\", \"inputControl\": true}", "[true]",
                              "{\"screenCapture\": true,", ""}) {
    std::ofstream(dir / "computer-consent.json", std::ios::trunc) << content;
    EXPECT_FALSE(consent.screen_recording()) << content;
    EXPECT_FALSE(consent.accessibility()) << content;
  }
  std::ofstream(dir / "computer-consent.json", std::ios::trunc)
      << R"({"screenCapture": true, "inputControl": true})";
  EXPECT_TRUE(consent.accessibility());
  std::filesystem::remove(dir / "computer-consent.json");
  EXPECT_FALSE(consent.accessibility());
}

}  // namespace
}  // namespace quarn::platform
