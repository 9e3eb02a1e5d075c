/*
 * Turns a verified descriptor and its destination into what the launcher starts: the program, the
 * files and platform-matching archives that may provide "${javaExe}", the parameters and the
 * working folder.
 */
#include "launch/launch_plan.h"

#include "product/location.h"

namespace jorv {

TLaunchPlan LaunchPlanOf(const TDescriptorSettings& descriptor, const TDestination& destination,
                         const std::vector<std::string>& applicationArguments) {
  TLaunchPlan plan;
  // "${javaExe}" stays as written so that it is resolved at the launch; any other path is joined
  // to the destination's text with no delimiter added.
  plan.Executable = descriptor.LaunchPath == kJavaExe
                        ? std::string(kJavaExe)
                        : descriptor.Destination + descriptor.LaunchPath;
  for (const TFileEntry& file : descriptor.Files) {
    plan.JavaSources.ListedFiles.push_back(file.Name);
    // Every file is listed; a file whose UnpackJreIf matches this launcher's platform is also
    // searched as an archive.
    if (file.UnpackJreIf == JorvLauncherPlatform()) plan.JavaSources.Archives.push_back(file.Name);
  }
  plan.Arguments = descriptor.Arguments;
  plan.Arguments.insert(plan.Arguments.end(), applicationArguments.begin(),
                        applicationArguments.end());
  plan.ScriptArguments = descriptor.Arguments;
  plan.Folder = destination;
  plan.App = descriptor.App;
  return plan;
}

}  // namespace jorv
