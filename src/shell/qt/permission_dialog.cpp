#include "shell/qt/permission_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace k7m::shell::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// QLabel wraps only where a line may break, and a host has no such place:
// a long one would widen the dialog past the screen. Zero-width spaces after
// its dots, and within any long run, give it places to break that do not show.
QString breakable(const QString& text) {
  constexpr int kLongestRun = 24;
  const QChar zero_width_space(0x200B);
  QString out;
  out.reserve(text.size() + text.size() / 8);
  int run = 0;
  for (const QChar c : text) {
    out += c;
    if (c.isSpace()) {
      run = 0;
    } else if (c == u'.' || ++run >= kLongestRun) {
      out += zero_width_space;
      run = 0;
    }
  }
  return out;
}

}  // namespace

PermissionDialog::PermissionDialog(QWidget* parent, const PermissionPrompt& prompt,
                                   std::function<void(PromptChoice)> answered)
    : QDialog(parent), answered_(std::move(answered)) {
  setAttribute(Qt::WA_DeleteOnClose, true);
  // Shown without activation: the window manager leaves the focus where
  // it is (on X11 through a zero _NET_WM_USER_TIME).
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setWindowModality(Qt::NonModal);
  setModal(false);
  setWindowTitle(qs(prompt.title));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);

  // The host comes from the page: plain text, never markup.
  auto* message = new QLabel(breakable(qs(prompt.message)), this);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setMinimumWidth(320);
  message->setMaximumWidth(420);
  layout->addWidget(message);

  // Two buttons of equal width filling the last row: the left one allows,
  // the right one refuses.
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  allow_ = new QPushButton(qs(prompt.allow_label), this);
  deny_ = new QPushButton(qs(prompt.deny_label), this);
  for (QPushButton* button : {allow_, deny_}) {
    button->setMinimumHeight(32);
    button->setAutoDefault(false);
    // A disabled button takes no press at all, so neither a press nor a
    // release in the first moment counts (armed in showEvent).
    button->setEnabled(false);
    buttons->addWidget(button, 1);
  }
  // Enter in a prompt the user did not read refuses.
  deny_->setDefault(true);
  deny_->setFocus();
  layout->addLayout(buttons);

  connect(allow_, &QPushButton::clicked, this, [this] { finish(PromptChoice::Allow); });
  connect(deny_, &QPushButton::clicked, this, [this] { finish(PromptChoice::Deny); });
}

void PermissionDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (arming_) return;
  arming_ = true;
  QTimer::singleShot(kPromptArmDelay, this, [this] {
    allow_->setEnabled(true);
    deny_->setEnabled(true);
    deny_->setFocus();
  });
}


void PermissionDialog::finish(PromptChoice choice) {
  // Taken first: closing below must not report a second time.
  auto answered = std::exchange(answered_, nullptr);
  close();
  if (answered) answered(choice);
}

void PermissionDialog::withdraw() {
  answered_ = nullptr;
  close();
}

// Escape, and the window's close button (QDialog turns a close into a
// rejection): no choice, which the shared layer takes for a refusal.
void PermissionDialog::reject() {
  auto answered = std::exchange(answered_, nullptr);
  QDialog::reject();
  deleteLater();
  if (answered) answered(PromptChoice::Dismissed);
}

}  // namespace k7m::shell::qt
