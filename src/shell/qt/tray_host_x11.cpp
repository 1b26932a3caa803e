#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QObject>
#include <QtGui/qguiapplication_platform.h>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include "shell/qt/tray_host.h"

namespace k7m::shell::qt {

// The X server tells of every change of the selection's owner (XFixes
// SelectSelectionInput: a new owner, or the owner's window or client gone,
// as when a panel crashes), so the owner is read again only then. The
// events reach Qt's connection, where a native event filter sees them
// before Qt does.
class XEmbedTrayWatch::Follower final : public QAbstractNativeEventFilter {
 public:
  explicit Follower(std::function<void()> changed) : changed_(std::move(changed)) {
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    display_ = x11 ? x11->display() : nullptr;
    if (display_ == nullptr) return;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    selection_ = XInternAtom(display_, name.c_str(), False);
    int error_base = 0;
    if (selection_ != None && XFixesQueryExtension(display_, &event_base_, &error_base)) {
      if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        dispatcher->installNativeEventFilter(this);
        filtering_ = true;
      }
      XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), selection_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      XFlush(display_);
    }
    present_ = read_owner();
  }

  ~Follower() override {
    if (!filtering_) return;
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
      dispatcher->removeNativeEventFilter(this);
    }
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), selection_, 0);
    XFlush(display_);
  }

  bool present() const { return present_; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client.
    if ((event->response_type & 0x7F) != event_base_ + XFixesSelectionNotify) return false;
    // Qt follows the clipboard the same way: its events are Qt's, and
    // reading the owner again costs one local round trip.
    const bool now = read_owner();
    if (now != present_) {
      present_ = now;
      // Told from the event loop, not from inside Qt's event handling: the
      // listener may make or drop a tray icon, X windows and all.
      QMetaObject::invokeMethod(&context_, [this] { changed_(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  bool read_owner() const {
    return display_ != nullptr && selection_ != None &&
           XGetSelectionOwner(display_, selection_) != None;
  }

  std::function<void()> changed_;
  QObject context_;  // a report still queued goes with the follower
  Display* display_ = nullptr;
  Atom selection_ = None;
  int event_base_ = 0;
  bool filtering_ = false;
  bool present_ = false;
};

XEmbedTrayWatch::XEmbedTrayWatch(std::function<void()> changed)
    : follower_(std::make_unique<Follower>(std::move(changed))) {}
XEmbedTrayWatch::~XEmbedTrayWatch() = default;
bool XEmbedTrayWatch::present() const { return follower_->present(); }

}  // namespace k7m::shell::qt
