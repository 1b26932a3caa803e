// How long a hotkey press and release take from the X server to the listener
// on the Qt main thread: keys typed through XTest by a thread with its own
// connection, times taken in the listener. Prints figures, asserts nothing.
// Runs on $DISPLAY, or on a private Xvfb when DISPLAY is unset.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shell/qt/hotkeys_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;

pid_t start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-8s n=%zu  median %.3f ms  p90 %.3f ms  max %.3f ms\n", what, us.size(),
              us[us.size() / 2] / 1e3, us[us.size() * 9 / 10] / 1e3, us.back() / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = -1;
  if (std::getenv("DISPLAY") == nullptr) {
    xvfb = start_xvfb();
    if (xvfb < 0) {
      std::fprintf(stderr, "cannot start Xvfb\n");
      return 1;
    }
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int rc = 0;
  {
    QGuiApplication app(argc, argv);
    auto opened = k7m::shell::qt::X11Hotkeys::open();
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    auto hotkeys = std::move(opened.value());
    std::atomic<int> events{0};
    Clock::time_point seen;
    auto status = hotkeys->register_hotkey("CmdOrCtrl+Shift+Space", [&](bool) {
      seen = Clock::now();
      events.fetch_add(1, std::memory_order_release);
      events.notify_all();
    });
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      return 1;
    }

    constexpr int kRounds = 500;
    std::vector<double> press_us;
    std::vector<double> release_us;
    double idle_cpu = 0;
    std::thread sender([&] {
      Display* d = XOpenDisplay(nullptr);
      const unsigned ctrl = XKeysymToKeycode(d, XK_Control_L);
      const unsigned shift = XKeysymToKeycode(d, XK_Shift_L);
      const unsigned space = XKeysymToKeycode(d, XK_space);
      auto send = [&](unsigned kc, bool down) {
        XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
        XFlush(d);
      };
      auto measure = [&](unsigned kc, bool down, int expected, std::vector<double>& out) {
        const auto t0 = Clock::now();
        send(kc, down);
        for (int n; (n = events.load(std::memory_order_acquire)) < expected;) events.wait(n);
        out.push_back(std::chrono::duration<double, std::micro>(seen - t0).count());
      };
      send(ctrl, true);
      send(shift, true);
      for (int i = 0; i < kRounds; ++i) {
        measure(space, true, 2 * i + 1, press_us);
        measure(space, false, 2 * i + 2, release_us);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      send(shift, false);
      send(ctrl, false);
      const double before = cpu_ms();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      idle_cpu = cpu_ms() - before;
      XCloseDisplay(d);
      QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    rc = app.exec();
    sender.join();
    print("press", press_us);
    print("release", release_us);
    std::printf("process CPU time over 2 s with no key held: %.3f ms\n", idle_cpu);
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return rc;
}
