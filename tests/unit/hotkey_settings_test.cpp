// The user's hotkeys from settings.json: what each kind of file gives, what
// is said about it, and what reaches the hotkey component and the menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "fake/fake_shell.h"
#include "shell/common/settings_json.h"
#include "shortcuts/hotkey_settings.h"
#include "shortcuts/hotkeys.h"
#include "tray/tray.h"
#include "unit/temp_folder.h"

namespace k7m {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFile[] = "/home/u/.config/x.voice/settings.json";

// {"k0000": 0, "k0001": 1, ...}: names in the order the lines come in.
std::string many_unknown_keys(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", i);
    if (i > 0) text += ", ";
    text += "\"" + std::string(name) + "\": " + std::to_string(i);
  }
  return text + "}";
}

TEST(HotkeySettings, EachKindOfFileGivesTheseKeysAndLines) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string toggle, push_to_talk;  // accelerators registered
    std::vector<std::string> lines;    // what each line says, after the file's name
  } cases[] = {
      {"missing", std::nullopt, "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space", {}},
      {"empty", " \n", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space", {}},
      {"empty object", "{}", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space", {}},
      {"invalid JSON", "{\"toggle_mute\": \"Ctrl+Alt+K\",}", "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space", {"not valid JSON (at byte 30); the built-in hotkeys stay"}},
      {"number out of range", "{\"toggle_mute\": 1e999}", "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space",
       {"not valid JSON (a number out of range); the built-in hotkeys stay"}},
      {"DEL in a key", "{\"a\u007fb\": 1}", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"unknown key \"a\\u007fb\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")"}},
      {"not an object", "[\"Ctrl+Alt+K\"]", "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"expected a JSON object such as {\"toggle_mute\": \"Ctrl+Alt+M\"}; the built-in hotkeys "
        "stay"}},
      {"unknown key", "{\"toggle\": \"Ctrl+Alt+K\", \"push_to_talk\": \"F9\"}",
       "CmdOrCtrl+Shift+M", "F9",
       {"unknown key \"toggle\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")"}},
      {"invalid accelerator", "{\"toggle_mute\": \"Ctrl+Alt+Foo\"}", "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": invalid shortcut \"Ctrl+Alt+Foo\": unknown key \"Foo\"; Ctrl+Shift+M "
        "stays"}},
      {"not text", "{\"push_to_talk\": {\"key\": [[1]]}}", "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space",
       {"\"push_to_talk\": expected an accelerator text such as \"Ctrl+Alt+M\", found a JSON "
        "object; Ctrl+Shift+Space stays"}},
      {"typing keys", "{\"toggle_mute\": \"Shift+M\", \"push_to_talk\": \"Space\"}",
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": Shift+M has no Ctrl, Alt or Super and would take the key from every "
        "program; Ctrl+Shift+M stays",
        "\"push_to_talk\": Space has no Ctrl, Alt or Super and would take the key from every "
        "program; Ctrl+Shift+Space stays"}},
      {"one combination for both", "{\"toggle_mute\": \"alt+F1\", \"push_to_talk\": \"Alt+f1\"}",
       "alt+F1", "CmdOrCtrl+Shift+Space",
       {"\"push_to_talk\": Alt+F1 is the toggle_mute hotkey already; Ctrl+Shift+Space stays"}},
      {"the other's built-in combination", "{\"toggle_mute\": \"Ctrl+Shift+Space\"}",
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": Ctrl+Shift+Space is the push_to_talk hotkey already; Ctrl+Shift+M "
        "stays"}},
      // The shell's key in the same file is no stranger here.
      {"graphics beside the keys", "{\"graphics\": \"gpu\", \"toggle_mute\": \"Ctrl+Alt+K\"}",
       "Ctrl+Alt+K", "CmdOrCtrl+Shift+Space", {}},
      {"valid custom keys", "{\"toggle_mute\": \"ctrl+alt+k\", \"push_to_talk\": \"F13\"}",
       "ctrl+alt+k", "F13", {}},
      {"editing keys", "{\"toggle_mute\": \"Ctrl+V\", \"push_to_talk\": \"Ctrl+Shift+Insert\"}",
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": Ctrl+V is how text is edited in every program and would be taken "
        "from them; Ctrl+Shift+M stays",
        "\"push_to_talk\": Ctrl+Shift+Insert is how text is edited in every program and would "
        "be taken from them; Ctrl+Shift+Space stays"}},
      // With Alt or Super it is a shortcut of its own, taken by no editor.
      {"editing letters with Alt", "{\"toggle_mute\": \"Ctrl+Alt+V\", \"push_to_talk\": \"Ctrl+Y\"}",
       "Ctrl+Alt+V", "CmdOrCtrl+Shift+Space",
       {"\"push_to_talk\": Ctrl+Y is how text is edited in every program and would be taken "
        "from them; Ctrl+Shift+Space stays"}},
      {"a NUL byte", std::string("{\"toggle_mute\": \"Ctrl+Alt+K\"}\0{\"x\": 1}", 40),
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"not valid JSON (a NUL byte at byte 30); the built-in hotkeys stay"}},
      {"a key given twice", "{\"toggle_mute\": \"Ctrl+Alt+K\", \"toggle_mute\": \"F9\"}",
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"the key \"toggle_mute\" is given twice; the built-in hotkeys stay"}},
      // A huge value is quoted by its start; a flood of mistakes by a count.
      {"a long value", "{\"toggle_mute\": \"" + std::string(100000, 'k') + "\"}",
       "CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": invalid shortcut \"" + std::string(64, 'k') + "\u2026\": unknown key \"" +
        std::string(64, 'k') + "\u2026\"; Ctrl+Shift+M stays"}},
      {"a flood of unknown keys", many_unknown_keys(1000), "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space",
       {"unknown key \"k0000\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")",
        "unknown key \"k0001\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")",
        "unknown key \"k0002\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")",
        "unknown key \"k0003\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")",
        "unknown key \"k0004\" ignored (known: \"toggle_mute\", \"push_to_talk\", \"graphics\")",
        "and 995 more"}},
      // A control character goes into the line escaped, not raw.
      {"control bytes", "{\"toggle_mute\": \"Ctrl+\\u001b[2J\"}", "CmdOrCtrl+Shift+M",
       "CmdOrCtrl+Shift+Space",
       {"\"toggle_mute\": invalid shortcut \"Ctrl+\\x1b[2J\": unknown key \"\\x1b[2J\"; "
        "Ctrl+Shift+M stays"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = hotkeys::choose_hotkeys(shell::parse_user_settings(c.text, kFile).hotkeys);
    EXPECT_EQ(choice.toggle.accelerator, c.toggle);
    EXPECT_EQ(choice.push_to_talk.accelerator, c.push_to_talk);
    std::vector<std::string> lines;
    for (const auto& line : choice.problems) {
      ASSERT_THAT(line, ::testing::StartsWith(std::string(kFile) + ": "));
      EXPECT_EQ(line.find('\n'), std::string::npos);
      lines.push_back(line.substr(std::string(kFile).size() + 2));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(HotkeySettings, CustomKeysAreNamedCanonically) {
  const auto choice = hotkeys::choose_hotkeys(
      shell::parse_user_settings(
          std::string("{\"toggle_mute\": \"super+control+k\", \"push_to_talk\": \"f9\"}"), kFile)
          .hotkeys);
  EXPECT_EQ(choice.toggle.shown, "Ctrl+Super+K");
  EXPECT_EQ(choice.push_to_talk.shown, "F9");
  EXPECT_TRUE(choice.toggle.custom);
  EXPECT_EQ(choice.toggle.setting, "toggle_mute");
  EXPECT_EQ(choice.toggle.file, kFile);
  const auto none =
      hotkeys::choose_hotkeys(shell::parse_user_settings(std::nullopt, kFile).hotkeys);
  EXPECT_EQ(none.toggle.shown, "Ctrl+Shift+M");
  EXPECT_EQ(none.push_to_talk.shown, "Ctrl+Shift+Space");
  EXPECT_FALSE(none.toggle.custom);
}

class SettingsFile : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  test::TempFolder folder_{"k7m-settings"};
  const std::filesystem::path& dir_ = folder_.path();
  std::filesystem::path file_ = dir_ / "settings.json";
};

TEST_F(SettingsFile, AFileThatCannotBeReadKeepsTheBuiltInKeysWithOneLine) {
  ::testing::internal::CaptureStderr();
  auto missing = hotkeys::load_hotkey_settings(shell::read_settings_file(file_).hotkeys);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(missing.toggle.accelerator, "CmdOrCtrl+Shift+M");

  std::filesystem::create_directory(file_);
  ::testing::internal::CaptureStderr();
  auto folder = hotkeys::load_hotkey_settings(shell::read_settings_file(file_).hotkeys);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            file_.string() + ": cannot be read (it is a folder); the built-in hotkeys stay\n");
  EXPECT_EQ(folder.push_to_talk.accelerator, "CmdOrCtrl+Shift+Space");
}

TEST_F(SettingsFile, SetupRegistersTheFilesKeysAndTheMenuNamesThem) {
  write("{\"toggle_mute\": \"Ctrl+Alt+K\", \"push_to_talk\": \"Alt+F9\"}");
  fake::FakeApp app;
  ASSERT_TRUE(setup(app, false, shell::read_settings_file(file_).hotkeys));
  std::vector<std::string> names;
  for (auto& [name, handler] : app.hotkeys_registered) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("Ctrl+Alt+K", "Alt+F9"));
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Ctrl+Alt+K)");
  EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато: Alt+F9");
  on_title_changed(*app.main_window(), "K7M Голос · микрофон выключен");
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Включить микрофон  (Ctrl+Alt+K)");
}

TEST_F(SettingsFile, ATakenCustomCombinationGivesWayToTheBuiltInOne) {
  write("{\"toggle_mute\": \"Ctrl+Alt+K\", \"push_to_talk\": \"Alt+F9\"}");
  struct Case {
    const char* name;
    std::set<std::string> taken;
    std::vector<std::string> registered;
    std::string mute_label, ptt_label;
    std::vector<std::string> lines;  // substrings, one per line
    std::string file = {};           // another settings file
  } cases[] = {
      {"toggle taken",
       {"Ctrl+Alt+K"},
       {"CmdOrCtrl+Shift+M", "Alt+F9"},
       "Микрофон вкл/выкл  (Ctrl+Shift+M)",
       "Говорить, пока зажато: Alt+F9",
       {"global hotkeys unavailable: \"toggle_mute\" Ctrl+Alt+K from " + file_.string() +
        ": Ctrl+Alt+K is taken; using Ctrl+Shift+M instead"}},
      // The user's push-to-talk and its built-in keys taken: only the
      // toggle is named.
      {"push-to-talk and its fallback taken",
       {"Alt+F9", "CmdOrCtrl+Shift+Space"},
       {"Ctrl+Alt+K"},
       "Микрофон вкл/выкл  (Ctrl+Alt+K)",
       "Говорить, пока зажато",
       {"\"push_to_talk\" Alt+F9 from " + file_.string() + ": Alt+F9 is taken; the built-in "
        "Ctrl+Shift+Space neither: CmdOrCtrl+Shift+Space is taken"}},
      {"push-to-talk taken",
       {"Alt+F9"},
       {"Ctrl+Alt+K", "CmdOrCtrl+Shift+Space"},
       "Микрофон вкл/выкл  (Ctrl+Alt+K)",
       "Говорить, пока зажато: Ctrl+Shift+Space",
       {"\"push_to_talk\" Alt+F9 from " + file_.string() + ": Alt+F9 is taken; using "
        "Ctrl+Shift+Space instead"}},
      // Neither the user's nor the built-in toggle: said in one line, and
      // push-to-talk is not registered, as with the built-in keys alone;
      // the menu names neither.
      {"toggle and its fallback taken",
       {"Ctrl+Alt+K", "CmdOrCtrl+Shift+M"},
       {},
       "Микрофон вкл/выкл",
       "Говорить, пока зажато",
       {"\"toggle_mute\" Ctrl+Alt+K from " + file_.string() +
        ": Ctrl+Alt+K is taken; the built-in Ctrl+Shift+M neither: CmdOrCtrl+Shift+M is taken"}},
      // The toggle's built-in keys are push-to-talk's now: no fallback.
      {"toggle taken, its keys given to push-to-talk",
       {"Ctrl+Alt+K"},
       {},
       "Микрофон вкл/выкл",
       "Говорить, пока зажато",
       {"\"toggle_mute\" Ctrl+Alt+K from " + file_.string() +
        ": Ctrl+Alt+K is taken; its built-in keys are the other hotkey's"},
       "{\"toggle_mute\": \"Ctrl+Alt+K\", \"push_to_talk\": \"Ctrl+Shift+M\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) write(c.file);
    fake::FakeApp app;
    app.taken_hotkeys = c.taken;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, false, shell::read_settings_file(file_).hotkeys));
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (auto& [name, handler] : app.hotkeys_registered) names.push_back(name);
    EXPECT_EQ(names, c.registered);
    EXPECT_EQ(app.menu_item("mute")->entry.label, c.mute_label);
    EXPECT_EQ(app.menu_item("ptt")->entry.label, c.ptt_label);
    EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), c.lines.size())
        << err;
    for (const auto& line : c.lines) EXPECT_THAT(err, HasSubstr(line));
  }
}

}  // namespace
}  // namespace k7m
