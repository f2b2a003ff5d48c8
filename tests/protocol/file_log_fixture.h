// Unit tests of code that logs: a fresh scratch working directory with file logging on.
#pragma once

#include "Log.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

namespace qfm::test {

class FileLogTest : public InScratchDir, public ::testing::Test {
protected:
    void SetUp() override { g_filelog = 1; }
    void TearDown() override { g_filelog = 0; }
};

}  // namespace qfm::test
