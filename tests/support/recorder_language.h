// The recorder's language is chosen once per process. Tests that choose one run it in a fresh
// process of their own (in_fresh_process), so the English texts stay for every other test; the
// English tests still skip if something else in their process chose another language.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "recorder/recorder_locale.h"

#define REQUIRE_ENGLISH()                                                                         \
  if (::quarn::recorder_locale::current_locale() != ::quarn::recorder_locale::RecorderLocale::En) \
  GTEST_SKIP() << "an earlier test in this process chose another language"

namespace quarn::testing {

// Runs `body` in a new process of this test binary, where no language is chosen yet. The child
// prints its failures and reports them through its exit status.
inline void in_fresh_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace quarn::testing
