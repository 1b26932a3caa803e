#include "tray/call_status.h"

namespace k7m {

std::string_view microphone_state_label(std::string_view title) {
  if (title.find("микрофон выключен") != std::string_view::npos) return "Включить микрофон";
  if (title.find("микрофон включён") != std::string_view::npos) return "Выключить микрофон";
  return "Микрофон вкл/выкл";
}

}  // namespace k7m
