#include "product/product.h"

#include "jorv/build_config.h"

namespace jorv {

const std::string& JorvLauncherPlatform() {
  static const std::string platform = JORV_PLATFORM;
  return platform;
}

bool BuiltForMacOS() { return JorvLauncherPlatform() == "macOS"; }

const std::string& ResourceVersionInfo() {
  static const std::string version = JORV_VERSION;
  return version;
}

}  // namespace jorv
