#include "launch/launch_plan.h"

namespace jorv {

TLaunchPlan LaunchPlanOf(const TDescriptorSettings& descriptor,
                         const std::vector<std::string>& commandLine) {
  TLaunchPlan plan;
  plan.Executable = descriptor.LaunchPath == kJavaExe
                        ? std::string(kJavaExe)
                        : descriptor.Destination + descriptor.LaunchPath;
  plan.Arguments = descriptor.Arguments;
  if (commandLine.size() > 2) {
    plan.Arguments.insert(plan.Arguments.end(), commandLine.begin() + 2, commandLine.end());
  }
  plan.ScriptArguments = descriptor.Arguments;
  plan.Destination = descriptor.Destination;
  plan.Folder = descriptor.DestinationFolder();
  plan.App = descriptor.App;
  return plan;
}

}  // namespace jorv
