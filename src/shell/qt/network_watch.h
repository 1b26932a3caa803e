// When the system may have the network back: it woke from sleep, or its
// connectivity changed. A facility of the Linux desktop, asked over the
// system bus and through Qt.
#pragma once

#include <QObject>
#include <functional>

namespace k7m::shell::qt {

class NetworkWatch : public QObject {
  Q_OBJECT
 public:
  // `on_news` on the main thread, at each resume and each change to a
  // connected state. Where the system tells none of it, it is never called.
  NetworkWatch(std::function<void()> on_news, QObject* parent);

 private Q_SLOTS:
  // logind: true before the system sleeps, false once it is back.
  void prepare_for_sleep(bool start);
  // NetworkManager's NMState.
  void network_manager_state_changed(uint state);

 private:
  std::function<void()> on_news_;
};

}  // namespace k7m::shell::qt
