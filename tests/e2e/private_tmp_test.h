// The fixture of every end-to-end test: a private mount namespace with a fresh /tmp and the
// runs' working directory in it.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "slow_files.h"

namespace veldmark_e2e {

class PrivateTmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp";
    std::string err;
    ASSERT_TRUE(enterPrivateMounts(&err)) << err;
    ASSERT_TRUE(pushMount("/tmp", "", &err)) << err;
    ASSERT_EQ(0, ::mkdir(kWork, 0755)) << std::strerror(errno);
    startSlowFiles();
  }
  void TearDown() override {
    if (!IsSkipped()) expectFilesWereInFlight();
    popAllMounts();
  }

  static std::string work(const std::string& name) { return std::string(kWork) + "/" + name; }
};

}  // namespace veldmark_e2e
