// The accelerator syntax (accelerator.h) in the freedesktop shortcuts form
// that the portal takes as a preferred trigger: the modifier names and the
// XKB key names.
#include <string>

#include "shell/accelerator.h"
#include "shell/qt/hotkeys_portal.h"

namespace k7m::shell::qt {
namespace {

std::string keysym_name(const Accelerator& a) {
  if (a.character == ' ') return "space";
  if ((a.character >= 'a' && a.character <= 'z') || (a.character >= '0' && a.character <= '9')) {
    return std::string(1, a.character);
  }
  switch (a.character) {
    case '-': return "minus";
    case '=': return "equal";
    case '[': return "bracketleft";
    case ']': return "bracketright";
    case '\\': return "backslash";
    case ';': return "semicolon";
    case '\'': return "apostrophe";
    case ',': return "comma";
    case '.': return "period";
    case '/': return "slash";
    case '`': return "grave";
    default: break;
  }
  if (a.function_key != 0) {
    std::string name = "F";
    name += std::to_string(a.function_key);
    return name;
  }
  switch (a.named) {
    case NamedKey::Tab: return "Tab";
    case NamedKey::Enter: return "Return";
    case NamedKey::Escape: return "Escape";
    case NamedKey::Backspace: return "BackSpace";
    case NamedKey::Delete: return "Delete";
    case NamedKey::Insert: return "Insert";
    case NamedKey::Home: return "Home";
    case NamedKey::End: return "End";
    case NamedKey::PageUp: return "Page_Up";
    case NamedKey::PageDown: return "Page_Down";
    case NamedKey::Up: return "Up";
    case NamedKey::Down: return "Down";
    case NamedKey::Left: return "Left";
    case NamedKey::Right: return "Right";
    case NamedKey::None: break;
  }
  return {};
}

}  // namespace

Result<std::string> PortalHotkeys::preferred_trigger(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return Error{parsed.error()};
  const Accelerator& a = parsed.value();
  std::string trigger;
  // The modifier names of the shortcuts format, in its own order.
  if (a.modifiers & kModCtrl) trigger += "CTRL+";
  if (a.modifiers & kModAlt) trigger += "ALT+";
  if (a.modifiers & kModShift) trigger += "SHIFT+";
  if (a.modifiers & kModSuper) trigger += "LOGO+";
  const std::string key = keysym_name(a);
  if (key.empty()) return Error{"no portal key name for the accelerator " + a.text};
  trigger += key;
  return trigger;
}

}  // namespace k7m::shell::qt
