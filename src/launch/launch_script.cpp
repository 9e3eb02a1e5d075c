#include "launch/launch_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/strings.h"
#include "common/owned_fd.h"

namespace jorv {

namespace {

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw EInOutError("Unable to write the launch script \"" + path + "\": " + std::strerror(error));
}

}  // namespace

std::string LaunchScriptPath(std::string_view destination, std::string_view app) {
  return IncludeTrailingPathDelimiter(destination) + std::string(app) + ".sh";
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

void WriteLaunchScript(const std::string& path, std::string_view text) {
  // A new file rather than a rewrite: an old one may be read-only or a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowWriteError(path, errno);
  TOwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.Get() < 0) ThrowWriteError(path, errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(file.Get(), text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno != EINTR) ThrowWriteError(path, errno);
      continue;
    }
    written += static_cast<std::size_t>(count);
  }
  if (file.Close() != 0) ThrowWriteError(path, errno);
}

}  // namespace jorv
