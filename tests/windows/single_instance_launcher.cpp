// One copy of a program guarded by the single-instance component, for the
// tests: single_instance_launcher MODE IDENTIFIER WAIT_MS [ARGS...]
//   MODE run    a running copy serves later ones until its stdin closes;
//               a later copy hands over and exits 0, as the client does
//   MODE stall  like run, but the running copy takes 5 s before it answers
// Prints, one line each, flushed:
//   role primary | role secondary delivered=0|1 | role unguarded
//   handover <hex cwd> <hex arg>...      (running copy, per later launch)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "shell/win32/win32_single_instance.h"

namespace {

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";  // never empty, so an empty string still makes a field
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using k7m::shell::win32::InstanceGuard;
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const std::string identifier = argv[2];
  const auto wait = std::chrono::milliseconds(std::atoi(argv[3]));

  auto guard = InstanceGuard::acquire(identifier, wait);
  switch (guard->role()) {
    case InstanceGuard::Role::Secondary: {
      const bool delivered = guard->hand_over(k7m::shell::win32::current_launch());
      say(std::string("role secondary delivered=") + (delivered ? "1" : "0"));
      return 0;
    }
    case InstanceGuard::Role::Unguarded:
      say("role unguarded");
      return 0;
    case InstanceGuard::Role::Primary:
      break;
  }
  const bool stall = mode == "stall";
  auto served = guard->serve([stall](k7m::shell::HandoverMessage launch, InstanceGuard::Done done) {
    if (stall) std::this_thread::sleep_for(std::chrono::seconds(5));
    std::string line = "handover " + hex(launch.cwd);
    for (const auto& a : launch.args) line += " " + hex(a);
    say(line);
    done(true);
  });
  say(served ? "role primary" : "role primary-without-endpoint " + served.error());
  // Until the test closes our stdin.
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
