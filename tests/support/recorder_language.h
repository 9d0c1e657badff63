// The recorder's language is chosen once per process; tests of English texts skip when an
// earlier test in the same process chose another.
#pragma once

#include <gtest/gtest.h>

#include "recorder/recorder_locale.h"

#define REQUIRE_ENGLISH()                                                                         \
  if (::quarn::recorder_locale::current_locale() != ::quarn::recorder_locale::RecorderLocale::En) \
  GTEST_SKIP() << "an earlier test in this process chose another language"
