// Accelerator strings: what parses into which combination, and what is refused.
#include "shell/accelerator.h"

#include <gtest/gtest.h>

#include <string>

namespace k7m::shell {
namespace {

TEST(Accelerator, ParsesModifiersAndOneKey) {
  struct Case {
    std::string input;
    unsigned modifiers;
    char character;
    int function_key;
    NamedKey named;
    std::string text;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+M", kModCtrl | kModShift, 'm', 0, NamedKey::None, "Ctrl+Shift+M"},
      {"CmdOrCtrl+Shift+Space", kModCtrl | kModShift, ' ', 0, NamedKey::None, "Ctrl+Shift+Space"},
      {"CommandOrControl+m", kModCtrl, 'm', 0, NamedKey::None, "Ctrl+M"},
      {"Control+Alt+Delete", kModCtrl | kModAlt, 0, 0, NamedKey::Delete, "Ctrl+Alt+Delete"},
      {"shift+ctrl+space", kModCtrl | kModShift, ' ', 0, NamedKey::None, "Ctrl+Shift+Space"},
      {"Super+Option+5", kModSuper | kModAlt, '5', 0, NamedKey::None, "Alt+Super+5"},
      {"Meta+F1", kModSuper, 0, 1, NamedKey::None, "Super+F1"},
      {"Ctrl+f12", kModCtrl, 0, 12, NamedKey::None, "Ctrl+F12"},
      {"F24", 0, 0, 24, NamedKey::None, "F24"},
      {"Alt+Return", kModAlt, 0, 0, NamedKey::Enter, "Alt+Enter"},
      {"Ctrl+Esc", kModCtrl, 0, 0, NamedKey::Escape, "Ctrl+Escape"},
      {"Ctrl+PageDown", kModCtrl, 0, 0, NamedKey::PageDown, "Ctrl+PageDown"},
      {"Ctrl+/", kModCtrl, '/', 0, NamedKey::None, "Ctrl+/"},
      {"Ctrl+=", kModCtrl, '=', 0, NamedKey::None, "Ctrl+="},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    const Accelerator& a = parsed.value();
    EXPECT_EQ(a.modifiers, c.modifiers) << c.input;
    EXPECT_EQ(a.character, c.character) << c.input;
    EXPECT_EQ(a.function_key, c.function_key) << c.input;
    EXPECT_EQ(a.named, c.named) << c.input;
    EXPECT_EQ(a.text, c.text) << c.input;
  }
}

TEST(Accelerator, RefusesWithADescription) {
  struct Case {
    std::string input;
    std::string why;  // part of the description
  };
  const Case cases[] = {
      {"", "empty"},
      {"CmdOrCtrl+Shift+", "no key after the last"},
      {"Ctrl++M", "empty name"},
      {"+M", "empty name"},
      {"Ctrl+Shift", "no key"},
      {"Ctrl+M+N", "more than one key"},
      {"M+Ctrl", "more than one key"},
      {"Ctrl+Hyper+M", "unknown modifier \"Hyper\""},
      {"Ctrl+Shift+Ь", "unknown key"},
      {"Ctrl+Plus", "unknown key \"Plus\""},
      {"Ctrl+!", "unknown key \"!\""},
      {"Ctrl+F0", "unknown key"},
      {"Ctrl+F25", "unknown key"},
      {"Ctrl+F01", "unknown key"},
      {"Ctrl+Shift+ M", "unknown key \" M\""},
      {"CmdOrCtrl+Ctrl+M", "given twice"},
      {"Cmd+M", "unknown modifier"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << c.input << " -> " << parsed.error();
    EXPECT_NE(parsed.error().find("\"" + c.input + "\""), std::string::npos) << parsed.error();
  }
}

TEST(Accelerator, ControlBytesAreEscapedInTheDescription) {
  const auto parsed = parse_accelerator("Ctrl+\nM");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("\\x0a"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace k7m::shell
