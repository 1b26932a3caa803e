#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <string>

#include <X11/Xlib.h>

#include "shell/qt/tray_host.h"

namespace k7m::shell::qt {

bool xembed_tray_present() {
  auto* app = qGuiApp;
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (display == nullptr) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return selection != None && XGetSelectionOwner(display, selection) != None;
}

}  // namespace k7m::shell::qt
