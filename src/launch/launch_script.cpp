#include "launch/launch_script.h"

#include <cerrno>
#include <cstring>

#include "common/confined_dir.h"
#include "common/confined_path.h"
#include "common/errors.h"
#include "common/strings.h"

namespace jorv {

namespace {

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw EInOutError("Unable to write the launch script \"" + path + "\": " + std::strerror(error));
}

}  // namespace

std::string LaunchScriptPath(std::string_view destination, std::string_view app) {
  return IncludeTrailingPathDelimiter(destination) + std::string(app) + ".sh";
}

std::string LaunchScriptName(std::string_view app) {
  const std::string name = std::string(app) + ".sh";
  const TConfinedPath confined = ConfineToFolder(name);
  if (!confined.Refusal.empty()) {
    throw EInOutError("Refused the application name \"" + std::string(app) +
                      "\" for the launch script: " + confined.Refusal + ".");
  }
  return confined.Relative;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string LaunchScriptText(std::string_view executable,
                             const std::vector<std::string>& arguments) {
  std::string command = ShellQuote(executable) + " ";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) command += ' ';
    command += ShellQuote(arguments[i]);
  }
  command += " \"$@\"";
  return "#!/bin/bash\n\n" + command + "\n";
}

void WriteLaunchScript(TConfinedDir& folder, std::string_view name, std::string_view text) {
  // Written whole under a temporary name, already executable (as the umask allows),
  // then renamed over whatever file or link had the name: a reader never sees half
  // a script. The destination is made by the run; a missing one is an error, not
  // created here.
  if (!folder.Exists()) ThrowWriteError(folder.PathOf(name), ENOENT);
  try {
    TAtomicFile file = folder.CreateAtomicFile(name, {0777, true, false});
    file.Write(text);
    file.Commit();
  } catch (const EInOutError& error) {
    const auto* atomic = dynamic_cast<const EAtomicFileError*>(&error);
    if (atomic && atomic->Step() == TAtomicFileStep::afWrite) {
      ThrowWriteError(folder.PathOf(name), atomic->SystemError());
    }
    throw EInOutError("Unable to write the launch script \"" + folder.PathOf(name) +
                      "\": " + error.what());
  }
}

}  // namespace jorv
