#include "tray/call_status.h"

#include "build_config.h"

namespace k7m {

CallState call_state(std::string_view title) {
  // The page bridge writes one of the two into the title.
  if (title.find(build::kMicOffPhrase) != std::string_view::npos) return CallState::MicOff;
  if (title.find(build::kMicOnPhrase) != std::string_view::npos) return CallState::MicOn;
  return CallState::None;
}

std::string_view microphone_state_label(std::string_view title) {
  switch (call_state(title)) {
    case CallState::MicOff: return "Включить микрофон";
    case CallState::MicOn: return "Выключить микрофон";
    case CallState::None: break;
  }
  return "Микрофон вкл/выкл";
}

shell::TrayLook tray_look(CallState call, bool push_to_talk_held) {
  switch (call) {
    case CallState::None: return shell::TrayLook::Idle;
    // Held, the page opens the microphone; the title may not say so yet.
    case CallState::MicOn:
    case CallState::MicOff:
      if (push_to_talk_held) return shell::TrayLook::Talking;
      return call == CallState::MicOn ? shell::TrayLook::MicOn : shell::TrayLook::MicOff;
  }
  return shell::TrayLook::Idle;
}

}  // namespace k7m
