// Feeds arbitrary bytes to the settings file reader as the file's text: it
// must neither crash nor throw, every line it would write must stay one line
// without control characters, and the hotkeys it picks must be valid and
// tell apart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/accelerator.h"
#include "shell/common/settings_json.h"
#include "shortcuts/hotkey_settings.h"

namespace {

void check_line(const std::string& line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      std::fprintf(stderr, "a control byte 0x%02x in the line: %s\n", byte, line.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto settings = k7m::shell::parse_user_settings(text, "settings.json");
  const auto choice = k7m::hotkeys::choose_hotkeys(settings.hotkeys);
  if (!settings.graphics.problem.empty()) check_line(settings.graphics.problem);
  for (const std::string& line : choice.problems) check_line(line);
  const auto toggle = k7m::shell::parse_accelerator(choice.toggle.accelerator);
  const auto push_to_talk = k7m::shell::parse_accelerator(choice.push_to_talk.accelerator);
  if (!toggle || !push_to_talk || toggle.value().text == push_to_talk.value().text) {
    std::fprintf(stderr, "picked %s and %s\n", choice.toggle.accelerator.c_str(),
                 choice.push_to_talk.accelerator.c_str());
    std::abort();
  }
  return 0;
}
