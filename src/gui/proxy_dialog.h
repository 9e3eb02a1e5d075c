#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "common/proxy_credentials.h"

class QCheckBox;
class QLineEdit;

namespace jorv {

// The small window that asks for a proxy's user name and password, with a
// "Remember" box; its object names ("user", "password", "remember") let tests find
// the fields.
class TProxyDialog : public QDialog {
  Q_OBJECT

 public:
  TProxyDialog(const std::string& proxy, bool refusedBefore, QWidget* parent = nullptr);

  TProxyPromptAnswer Answer() const;

 private:
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* remember_;
};

// Main thread: shows the dialog and waits for it; none when it was cancelled.
std::optional<TProxyPromptAnswer> AskProxyCredentials(const std::string& proxy, bool refusedBefore);

// Asks through the dialog on the main thread, from any thread: the question waits for
// the main thread's event loop, and is answered with none until AllowProxyDialog(true)
// (no display, or the end of the run).
TProxyPrompt ProxyDialogPrompt();
// The same for every request of the process (SetProxyPrompt); set before the first.
void UseProxyDialog();
void AllowProxyDialog(bool allowed);

}  // namespace jorv
