// Starts the way the client does as far as the single-instance guard goes, and
// reports on standard output what became of this copy, one line each:
//   "primary", then "ready" once it accepts hand-overs, then per later launch
//   "handover x<hex cwd> x<hex token> x<hex arg0> x<hex arg1> ..."
//   "delivered" or "undelivered" for a later copy (exit status 0 either way)
//   "unguarded" when there is no guard
// A primary runs until its standard input reaches end of file.
//
// Usage: single_instance_launcher IDENTIFIER [ARGUMENTS...]
// K7M_TEST_WAIT_MS in the environment shortens a later copy's wait.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "shell/qt/handover_server.h"
#include "shell/qt/instance_guard.h"

namespace {

using k7m::shell::qt::HandoverServer;
using k7m::shell::qt::InstanceGuard;

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: single_instance_launcher IDENTIFIER [ARGUMENTS...]\n", stderr);
    return 2;
  }
  std::chrono::milliseconds wait = std::chrono::seconds(10);
  if (const char* ms = std::getenv("K7M_TEST_WAIT_MS")) wait = std::chrono::milliseconds(std::atoi(ms));

  InstanceGuard guard = InstanceGuard::acquire(argv[1], wait);
  switch (guard.role()) {
    case InstanceGuard::Role::Secondary:
      say(guard.hand_over(k7m::shell::qt::current_launch(argc, argv)) ? "delivered" : "undelivered");
      return 0;
    case InstanceGuard::Role::Unguarded:
      say("unguarded");
      return 0;
    case InstanceGuard::Role::Primary:
      break;
  }
  say("primary");

  QCoreApplication app(argc, argv);
  HandoverServer server(std::move(guard), [](std::vector<std::string> args, std::string cwd, std::string token) {
    std::string line = "handover " + hex(cwd) + " " + hex(token);
    for (const auto& a : args) line += " " + hex(a);
    say(line);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });
  say(server.listening() ? "ready" : "not listening");
  return QCoreApplication::exec();
}
