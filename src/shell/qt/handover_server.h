// The running copy's end of the Linux hand-over: the listening socket of an
// InstanceGuard served from Qt's event loop after the shared rules
// (shell/common/handover_peers.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "shell/common/handover_peers.h"
#include "shell/common/timing.h"
#include "shell/qt/instance_guard.h"

class QSocketNotifier;
class QTimer;

namespace k7m::shell::qt {

// Construct it on the main thread once the Qt application object exists;
// connections that arrived before wait in the socket's backlog until then.
class HandoverServer : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd,
                                      std::string activation_token)>;

  // Owns `guard` from now on and releases it when destroyed. `on_handover`
  // runs on this object's thread, from the event loop, once per delivered
  // launch, and the later copy gets its acknowledgement when it has
  // returned. A connection that has not delivered a complete message within
  // `read_timeout` is dropped.
  HandoverServer(InstanceGuard guard, Callback on_handover,
                 std::chrono::milliseconds read_timeout = kHandoverReadTimeout,
                 QObject* parent = nullptr);
  ~HandoverServer() override;

  bool listening() const { return listen_notifier_ != nullptr; }

 private:
  using Id = HandoverPeers::Id;
  struct Connection;

  void accept_pending();
  void on_readable(Id id);
  void dispatch(Id id, HandoverMessage launch);
  void close_connection(Id id);
  void expire();
  void rearm();
  void resume_accepting();

  InstanceGuard guard_;
  Callback on_handover_;
  HandoverPeers peers_;
  QSocketNotifier* listen_notifier_ = nullptr;
  QTimer* accept_pause_ = nullptr;
  QTimer* deadline_ = nullptr;
  std::map<Id, std::unique_ptr<Connection>> connections_;
};

}  // namespace k7m::shell::qt
