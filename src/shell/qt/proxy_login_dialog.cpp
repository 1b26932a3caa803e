#include "shell/qt/proxy_login_dialog.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace k7m::shell::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::optional<ProxyLogin> ask_proxy_login(QWidget* parent, const ProxyLoginPrompt& prompt) {
  QDialog dialog(parent);
  dialog.setWindowTitle(qs(prompt.title));
  dialog.setWindowModality(Qt::WindowModal);

  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);

  // The host comes from the proxy settings of the system, not from us:
  // plain text, never markup.
  auto* message = new QLabel(qs(prompt.message), &dialog);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setMinimumWidth(320);
  message->setMaximumWidth(420);
  layout->addWidget(message);

  auto* form = new QFormLayout;
  auto* user = new QLineEdit(&dialog);
  auto* password = new QLineEdit(&dialog);
  password->setEchoMode(QLineEdit::Password);
  // No input method may see or suggest the password.
  password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  form->addRow(qs(prompt.user_label), user);
  form->addRow(qs(prompt.password_label), password);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  auto* accept = new QPushButton(qs(prompt.accept_label), &dialog);
  auto* cancel = new QPushButton(qs(prompt.cancel_label), &dialog);
  for (QPushButton* button : {accept, cancel}) {
    button->setMinimumHeight(32);
    buttons->addWidget(button, 1);
  }
  accept->setDefault(true);
  accept->setEnabled(false);
  layout->addLayout(buttons);

  // A login without a user name is no answer a proxy could take.
  QObject::connect(user, &QLineEdit::textChanged, accept,
                   [accept](const QString& text) { accept->setEnabled(!text.isEmpty()); });
  QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  user->setFocus();

  if (dialog.exec() != QDialog::Accepted || user->text().isEmpty()) return std::nullopt;
  ProxyLogin login{user->text().toStdString(), password->text().toStdString()};
  password->clear();
  return login;
}

}  // namespace k7m::shell::qt
