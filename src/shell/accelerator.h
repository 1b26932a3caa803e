// Accelerator strings ("CmdOrCtrl+Shift+M"): modifiers and one key joined by
// "+". Pure text rules, shared by every keyboard backend; nothing here knows
// about a window system.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

enum Modifier : unsigned {
  kModCtrl = 1u << 0,
  kModShift = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

// Keys that print nothing.
enum class NamedKey {
  None,
  Tab,
  Enter,
  Escape,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
};

// A parsed accelerator. The key is named by what it produces on a US
// keyboard without Shift; exactly one of `character`, `function_key` and
// `named` describes it.
struct Accelerator {
  unsigned modifiers = 0;  // Modifier bits
  // Printable ASCII: a lower-case letter, a digit, ' ' for Space, or one of
  // - = [ ] \ ; ' , . / `
  char character = 0;
  int function_key = 0;  // 1..24 for F1..F24
  NamedKey named = NamedKey::None;
  // Canonical spelling for messages: "Ctrl+Shift+Space".
  std::string text;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Modifier and key names are matched without regard to case; "CmdOrCtrl",
// "CommandOrControl", "Ctrl" and "Control" all mean Ctrl, "Option" is Alt,
// "Meta" is Super. A modifier may be given once. The error says what is
// wrong and quotes the string.
Result<Accelerator> parse_accelerator(std::string_view accelerator);

}  // namespace k7m::shell
