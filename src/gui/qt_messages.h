#pragma once

namespace jorv {

// Routes Qt's own messages: a critical or fatal one goes to the session log,
// as "WARNING: Qt: " or "FATAL: Qt: " and the message; debug, information and
// warnings (Qt's diagnostics, such as a missing XDG_RUNTIME_DIR) are dropped,
// so that standard error carries no noise. Installed once, before the
// application object.
void RouteQtMessagesToTheSessionLog();

}  // namespace jorv
