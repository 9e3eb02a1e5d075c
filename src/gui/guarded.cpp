/*
 * Logs exceptions that would otherwise leave Qt callbacks, and reports through RunGuarded's return
 * value whether one happened.
 */
#include "gui/guarded.h"

#include <stdexcept>
#include <string>

#include "common/logger.h"

namespace jorv {

void ApplicationExceptionHandler(const std::exception& error) {
  MainLogger().Add(std::string("Unhandled Exception: ") + error.what());
}

bool RunGuarded(const std::function<void()>& call) noexcept {
  try {
    call();
    return true;
  } catch (const std::exception& error) {
    ApplicationExceptionHandler(error);
  } catch (...) {
    // An exception of any other type is logged with the message "unknown error".
    ApplicationExceptionHandler(std::runtime_error("unknown error"));
  }
  return false;
}

}  // namespace jorv
