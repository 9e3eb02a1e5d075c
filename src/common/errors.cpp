#include "common/errors.h"

namespace jorv {

std::string ErrorKind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->Kind();
  return "Exception";
}

std::string FatalLine(const std::exception& error) {
  return "FATAL: " + ErrorKind(error) + " - " + error.what();
}

std::string FatalLine(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return FatalLine(e);
  } catch (...) {
    return "FATAL: Exception - an exception of unknown type";
  }
}

}  // namespace jorv
