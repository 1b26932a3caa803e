// The permission prompt on Qt: a small dialog over the meeting window that
// only shows the shared layer's question and reports the choice. It never
// blocks: no exec(), no modality, and it does not take the focus, so a
// question that comes up during a call cannot swallow the user's typing
// or keys meant for the page. Its buttons start to count only a moment
// after it shows (kPromptArmDelay), so a click meant for the page cannot
// answer it.
#pragma once

#include <QDialog>
#include <functional>

#include "shell/common/permission_prompts.h"

class QPushButton;

namespace k7m::shell::qt {

class PermissionDialog final : public QDialog {
  Q_OBJECT
 public:
  // Deletes itself once it is closed.
  PermissionDialog(QWidget* parent, const PermissionPrompt& prompt,
                   std::function<void(PromptChoice)> answered);

  // Takes the dialog away without reporting anything.
  void withdraw();

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void finish(PromptChoice choice);

  QPushButton* allow_ = nullptr;
  QPushButton* deny_ = nullptr;
  bool arming_ = false;
  std::function<void(PromptChoice)> answered_;
};

}  // namespace k7m::shell::qt
