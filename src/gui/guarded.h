#pragma once

#include <exception>
#include <functional>

namespace jorv {

// The application's handler for an exception that leaves an event handler, a timer
// or a queued call: logs "Unhandled Exception: " + its message; the program goes on.
void ApplicationExceptionHandler(const std::exception& error);

// Runs call from the Qt event loop, which must not see exceptions; one that leaves
// call goes to ApplicationExceptionHandler. Returns false when one did.
bool RunGuarded(const std::function<void()>& call) noexcept;

}  // namespace jorv
