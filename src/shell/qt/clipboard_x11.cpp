#include "shell/qt/clipboard_x11.h"

#include "shell/common/timing.h"
#include "shell/qt/x11_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Xlib defines macros (None, Bool, Status, True...) that clash with Qt and
// with our own names, so its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace k7m::shell::qt {
namespace {

using Clock = std::chrono::steady_clock;

// How long the owner may stay silent, before its answer and between chunks.
constexpr auto kPatience = kClipboardDeadline;
// Invite links sit in short texts; a larger selection is kept only this far.
constexpr std::size_t kMaxBytes = 16u << 20;

enum class Wait { Got, TimedOut, Stopped };

// One selection transfer to an unmapped window of our own, by the rules of
// ICCCM section 2, INCR included:
// https://x.org/releases/X11R7.7/doc/xorg-docs/icccm/icccm.html#Requesting_a_Selection
class Transfer {
 public:
  Transfer(Display* dpy, int stop_fd) : dpy_(dpy), stop_fd_(stop_fd) {
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    property_ = XInternAtom(dpy_, "K7M_CLIPBOARD", False);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Chunks of a large text are announced as property changes.
    XSelectInput(dpy_, window_, PropertyChangeMask);
  }
  ~Transfer() { XDestroyWindow(dpy_, window_); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<std::string> run() {
    XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, CurrentTime);
    XEvent event;
    switch (wait_for(event, [this](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_;
    })) {
      case Wait::Stopped: return Error{"the clipboard read was stopped"};
      case Wait::TimedOut: return Error{"the clipboard's owner did not answer"};
      case Wait::Got: break;
    }
    // No owner, or one that has no text.
    if (event.xselection.property == None) return std::string();

    std::string text;
    Atom type = None;
    // Deleting the property is what tells an INCR owner to send the first chunk.
    if (!take(text, type)) return Error{"cannot read the clipboard's text"};
    if (type != incr_) return text;

    text.clear();
    for (;;) {
      const auto got = wait_for(event, [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ &&
               e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
      });
      if (got == Wait::Stopped) return Error{"the clipboard read was stopped"};
      if (got == Wait::TimedOut) return Error{"the clipboard's owner stopped sending"};
      const std::size_t before = text.size();
      if (!take(text, type)) return Error{"cannot read the clipboard's text"};
      // A zero-length chunk ends the transfer; past the cap the owner is
      // left to give up on its own.
      if (text.size() == before || text.size() >= kMaxBytes) return text;
    }
  }

 private:
  // Appends the property's bytes, at most up to the cap, and deletes it.
  bool take(std::string& text, Atom& type) {
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long room = static_cast<long>((kMaxBytes - text.size() + 3) / 4);
    if (XGetWindowProperty(dpy_, window_, property_, 0, room, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return false;
    }
    if (data != nullptr && type != incr_ && format == 8) {
      const std::size_t bytes = std::min<std::size_t>(items, kMaxBytes - text.size());
      text.append(reinterpret_cast<const char*>(data), bytes);
    }
    if (data != nullptr) XFree(data);
    return true;
  }

  template <class Pred>
  Wait wait_for(XEvent& event, Pred pred) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &event);
        if (pred(event)) return Wait::Got;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
        return Wait::TimedOut;
      }
      if (fds[1].revents != 0) return Wait::Stopped;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return Wait::TimedOut;
    }
  }

  Display* dpy_;
  int stop_fd_;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  Atom incr_ = None;
  Atom property_ = None;
  ::Window window_ = None;
};

Result<std::string> read_selection(const std::string& display, int stop_fd) {
  X11Connection connection(display);
  if (connection.get() == nullptr) return Error{"cannot connect to the X display"};
  return Transfer(connection.get(), stop_fd).run();
}

}  // namespace

struct X11ClipboardReader::Impl {
  std::string display;
  int stop_fd = -1;
  // Main thread only.
  bool alive = true;
  std::thread worker;
  std::vector<Done> waiting;

  void finish(Result<std::string> text) {
    if (worker.joinable()) worker.join();
    auto callbacks = std::exchange(waiting, {});
    for (auto& done : callbacks) done(text);
  }
};

X11ClipboardReader::X11ClipboardReader() : impl_(std::make_shared<Impl>()) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    if (Display* qt_display = x11->display()) impl_->display = DisplayString(qt_display);
  }
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11ClipboardReader::~X11ClipboardReader() {
  impl_->alive = false;
  if (impl_->worker.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->worker.join();
  }
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

void X11ClipboardReader::read(Done done) {
  impl_->waiting.push_back(std::move(done));
  if (impl_->waiting.size() > 1) return;  // the running read answers this one too
  if (impl_->stop_fd < 0) {
    impl_->finish(Error{std::string("cannot create an event descriptor")});
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  try {
    impl_->worker = std::thread([weak, display = impl_->display, stop_fd = impl_->stop_fd] {
      Result<std::string> text = read_selection(display, stop_fd);
      QCoreApplication* app = QCoreApplication::instance();
      if (app == nullptr) return;
      QMetaObject::invokeMethod(
          app,
          [weak, text = std::move(text)]() mutable {
            auto impl = weak.lock();
            if (impl && impl->alive) impl->finish(std::move(text));
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error& e) {
    impl_->finish(Error{std::string("cannot start the clipboard thread: ") + e.what()});
  }
}

}  // namespace k7m::shell::qt
