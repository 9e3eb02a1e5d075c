/*
 * Asks for a proxy's user name and password in a modal dialog and lets proxy requests from any
 * thread use it. ProxyDialogPrompt wraps AskProxyCredentials in a callback that runs through
 * Synchronize and shows the dialog only while the shared dialogAllowed flag is set, answering none
 * otherwise. UseProxyDialog installs that callback, and AllowProxyDialog switches the flag.
 */
#include "gui/proxy_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>

#include "common/threads.h"

namespace jorv {

namespace {

// Atomic because AllowProxyDialog may store it while a prompt reads it inside Synchronize; false
// until enabled, so every prompt before then gets none.
std::atomic<bool> dialogAllowed{false};

}  // namespace

TProxyDialog::TProxyDialog(const std::string& proxy, bool refusedBefore, QWidget* parent)
    : QDialog(parent),
      user_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      remember_(new QCheckBox("Remember", this)) {
  setWindowTitle("Proxy login");
  setObjectName("proxyDialog");
  user_->setObjectName("user");
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  remember_->setObjectName("remember");
  auto* layout = new QVBoxLayout(this);
  QString text =
      QString("The proxy %1 asks for a user name and password.").arg(QString::fromStdString(proxy));
  if (refusedBefore) text += "\nIt did not accept the last ones.";
  auto* label = new QLabel(text, this);
  label->setObjectName("message");
  layout->addWidget(label);
  auto* form = new QFormLayout;
  form->addRow("User:", user_);
  form->addRow("Password:", password_);
  layout->addLayout(form);
  layout->addWidget(remember_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK and Cancel end exec() with Accepted or Rejected, which AskProxyCredentials tells apart.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  user_->setFocus();
}

TProxyPromptAnswer TProxyDialog::Answer() const {
  TProxyPromptAnswer answer;
  answer.Credentials.User = user_->text().toStdString();
  answer.Credentials.Password = password_->text().toStdString();
  answer.Remember = remember_->isChecked();
  return answer;
}

std::optional<TProxyPromptAnswer> AskProxyCredentials(const std::string& proxy,
                                                      bool refusedBefore) {
  TProxyDialog dialog(proxy, refusedBefore);
  // Brought to the front and given focus before its modal loop starts.
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Read after exec() returns, while the dialog still lives in this stack frame.
  return dialog.Answer();
}

TProxyPrompt ProxyDialogPrompt() {
  return [](const std::string& proxy, bool refusedBefore) {
    std::optional<TProxyPromptAnswer> answer;
    Synchronize([&] {
      if (dialogAllowed) answer = AskProxyCredentials(proxy, refusedBefore);
    });
    return answer;
  };
}

void UseProxyDialog() { SetProxyPrompt(ProxyDialogPrompt()); }

void AllowProxyDialog(bool allowed) { dialogAllowed = allowed; }

}  // namespace jorv
