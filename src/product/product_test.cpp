/*
 * Pins the built-in version and checks that the platform accessors agree with the build's
 * JORV_PLATFORM setting.
 */
#include "product/product.h"

#include <gtest/gtest.h>

#include "jorv/build_config.h"

namespace jorv {
namespace {

TEST(ResourceVersionInfo, IsTheProjectVersion) { EXPECT_EQ(ResourceVersionInfo(), "1.1.18.0"); }

TEST(JorvLauncherPlatform, IsTheBuildsPlatformWord) {
  EXPECT_EQ(JorvLauncherPlatform(), JORV_PLATFORM);
  EXPECT_EQ(BuiltForMacOS(), JorvLauncherPlatform() == "macOS");
}

}  // namespace
}  // namespace jorv
