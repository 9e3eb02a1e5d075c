#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/destination.h"
#include "format/settings.h"
#include "launch/java_search.h"

namespace jorv {

// The launch path that stands for the first "java" found in the destination.
constexpr std::string_view kJavaExe = "${javaExe}";

// What the launcher starts, decided once the descriptor is verified.
struct TLaunchPlan {
  // The program: the destination's text joined with the launch path as they are, or
  // "${javaExe}": a file named "java" among JavaSources, looked up at the launch
  // (it may come with the files).
  std::string Executable;
  // The descriptor's files and archives, which alone may provide "${javaExe}".
  TJavaSources JavaSources;
  // The program's parameters: the descriptor's arguments, then the launcher's own
  // command-line arguments after its location.
  std::vector<std::string> Arguments;
  // The descriptor's arguments alone, as the launch script passes them before the
  // script's own.
  std::vector<std::string> ScriptArguments;
  // The destination: the program's working folder, where the script goes and
  // "${javaExe}" is looked up.
  TDestination Folder;
  // The application's name, which names the launch script inside the folder
  // (LaunchScriptName: refused at the launch when it would lie outside).
  std::string App;
};

// The plan of descriptor, installed into destination, for a launcher given
// applicationArguments after its location.
TLaunchPlan LaunchPlanOf(const TDescriptorSettings& descriptor, const TDestination& destination,
                         const std::vector<std::string>& applicationArguments);

}  // namespace jorv
