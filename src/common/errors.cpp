#include "common/errors.h"

namespace jorv {

std::string ErrorKind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->Kind();
  return "Exception";
}

std::string FatalLine(const std::exception& error) {
  return "FATAL: " + ErrorKind(error) + " - " + error.what();
}

}  // namespace jorv
