#include "shortcuts/hotkey_text.h"

namespace k7m::hotkeys {

std::string display_text(std::string_view accelerator) {
  constexpr std::string_view kFrom = "CmdOrCtrl";
  constexpr std::string_view kTo = "Ctrl";
  std::string out;
  out.reserve(accelerator.size());
  std::size_t pos = 0;
  for (std::size_t hit = accelerator.find(kFrom); hit != std::string_view::npos;
       hit = accelerator.find(kFrom, pos)) {
    out.append(accelerator.substr(pos, hit - pos));
    out.append(kTo);
    pos = hit + kFrom.size();
  }
  out.append(accelerator.substr(pos));
  return out;
}

}  // namespace k7m::hotkeys
