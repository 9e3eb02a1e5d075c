/*
 * Exposes the build settings for platform, version and development-key trust as functions, keeping
 * the strings in function-local statics built on first call.
 */
#include "product/product.h"

#include "jorv/build_config.h"

namespace jorv {

const std::string& JorvLauncherPlatform() {
  static const std::string platform = JORV_PLATFORM;
  return platform;
}

bool BuiltForMacOS() { return JorvLauncherPlatform() == "macOS"; }

bool TrustsDevelopmentKey() { return JORV_DEVELOPMENT_KEY == 1; }

const std::string& ResourceVersionInfo() {
  static const std::string version = JORV_VERSION;
  return version;
}

}  // namespace jorv
