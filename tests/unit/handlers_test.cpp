// The handlers against a fake window shell: what they ask of the platform,
// in which order, and what they do when the platform fails them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "fake/fake_shell.h"
#include "shortcuts/hotkeys.h"
#include "tray/dispatch.h"
#include "tray/tray.h"
#include "unit/test_host.h"
#include "window/meeting_window.h"
#include "window/page_commands.h"

namespace k7m::assets {
extern const std::string_view kBridgeScript;
}

namespace k7m {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fake::FakeApp;

const std::string kCode = "abcdefghijklmnopqrstuvwxyzAB09_-";

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup(app, false).is_ok());
    app.log.clear();
  }
  fake::FakeWindow& window() { return *app.main_window(); }
  void menu(const std::string& id) { on_menu_command(app, shell::MenuEvent{id}); }
  FakeApp app;
};

TEST(Setup, BuildsTrayThenWindowThenHotkeys) {
  FakeApp app;
  ASSERT_TRUE(setup(app, false).is_ok());
  EXPECT_THAT(app.log, ElementsAre("create_tray_icon main", "build_window main",
                                   "register_hotkey CmdOrCtrl+Shift+M",
                                   "register_hotkey CmdOrCtrl+Shift+Space"));
  const auto& spec = app.main_window()->spec;
  EXPECT_EQ(spec.start_url, test::with_host("https://k7m.example/voice/"));
  EXPECT_EQ(spec.title, "K7M Голос");
  EXPECT_EQ(spec.width, 460);
  EXPECT_EQ(spec.height, 780);
  EXPECT_EQ(spec.min_width, 360);
  EXPECT_EQ(spec.min_height, 560);
  EXPECT_TRUE(spec.centered);
  EXPECT_TRUE(spec.visible);
  EXPECT_EQ(spec.init_script, assets::kBridgeScript);
  EXPECT_FALSE(spec.init_script.empty());
  EXPECT_EQ(app.main_tray_icon()->spec.tooltip, "K7M Голос");
}

TEST(Setup, MinimizedStartBuildsTheWindowHidden) {
  FakeApp app;
  ASSERT_TRUE(setup(app, true).is_ok());
  EXPECT_FALSE(app.main_window()->spec.visible);
  EXPECT_FALSE(app.main_window()->visible);
  EXPECT_EQ(app.hotkeys_registered.size(), 2u);
}

TEST(Setup, TrayFailureStopsBeforeTheWindow) {
  for (const std::string where : {"item:show", "item:separator", "item:autostart", "menu", "icon"}) {
    FakeApp app;
    app.fail_tray_at = where;
    auto status = setup(app, false);
    EXPECT_FALSE(status.is_ok()) << where;
    EXPECT_EQ(app.main_window(), nullptr) << where;
    EXPECT_TRUE(app.hotkeys_registered.empty()) << where;
  }
}

TEST(Setup, MissingIconIsAnError) {
  FakeApp app;
  app.icon.reset();
  auto status = setup(app, false);
  ASSERT_FALSE(status.is_ok());
  EXPECT_EQ(status.error(), "bundle icon is embedded at build time");
}

TEST(Setup, WindowFailureLeavesNoHotkey) {
  FakeApp app;
  app.fail_build_window = true;
  auto status = setup(app, false);
  ASSERT_FALSE(status.is_ok());
  EXPECT_EQ(status.error(), "no web view");
  EXPECT_TRUE(app.hotkeys_registered.empty());
}

TEST(Setup, AutostartMarkFollowsTheRegistration) {
  struct Case {
    bool registered, query_fails, checked;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    FakeApp app;
    app.login_registered = c.registered;
    app.login_query_fails = c.query_fails;
    ASSERT_TRUE(setup(app, false).is_ok());
    EXPECT_EQ(app.menu_item("autostart")->entry.checked, c.checked);
    EXPECT_FALSE(app.menu_item("top")->entry.checked);
  }
}

TEST(Setup, ComponentsInTheirOrder) {
  const auto list = components();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<shell::SingleInstanceSettings>(list[0]));
  EXPECT_TRUE(std::holds_alternative<shell::UrlOpenerSettings>(list[1]));
  EXPECT_TRUE(std::holds_alternative<shell::ClipboardSettings>(list[2]));
  EXPECT_TRUE(std::holds_alternative<shell::HotkeySettings>(list[3]));
  const auto& state = std::get<shell::WindowStateSettings>(list[4]);
  EXPECT_EQ(state.file_name, ".window-state.json");
  EXPECT_EQ(state.parts, shell::kStateSize | shell::kStatePosition);
  EXPECT_THAT(std::get<shell::LoginItemSettings>(list[5]).args, ElementsAre("--minimized"));
}

TEST_F(Handlers, ShowMeetingWindowAttemptsEveryStepInOrder) {
  window().fail_everything = true;
  show_meeting_window(app);
  EXPECT_THAT(app.log, ElementsAre("show main", "unminimize main", "focus main"));
}

TEST_F(Handlers, ReactivationShowsWhateverTheArguments) {
  window().visible = false;
  on_reactivate(app, {"k7m-voice", "--minimized", "https://k7m.example/voice/#x"}, "/tmp");
  EXPECT_TRUE(window().visible);
}

TEST_F(Handlers, CloseHidesInsteadOfDestroying) {
  window().visible = true;
  EXPECT_TRUE(window().request_close());
  EXPECT_FALSE(window().visible);
  EXPECT_TRUE(window().scripts.empty());  // the page is left alone
}

TEST_F(Handlers, MenuDispatchTable) {
  struct Case {
    const char* id;
    std::vector<std::string> log;
  };
  const std::string eval = "eval main ";
  const Case cases[] = {
      {"show", {"show main", "unminimize main", "focus main"}},
      {"mute", {eval + std::string(page_commands::kToggleMute)}},
      {"reload",
       {"forget_permission_answers", "show main", "unminimize main", "focus main",
        eval + page_commands::reload()}},
      {"ptt", {}},
      {"", {}},
      {"SHOW", {}},
      {"quit ", {}},
  };
  for (const auto& c : cases) {
    app.log.clear();
    menu(c.id);
    EXPECT_EQ(app.log, c.log) << c.id;
  }
}

TEST_F(Handlers, AReloadThatCannotForgetTheAnswersStillReloadsAndSaysWhy) {
  app.fail_forget = "cannot remove permissions: read-only file system";
  ::testing::internal::CaptureStderr();
  menu("reload");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot forget the permission answers: cannot remove permissions: read-only file "
            "system\n");
  EXPECT_EQ(app.log.back(), "eval main " + page_commands::reload());
}

TEST_F(Handlers, JoinFromClipboard) {
  const std::string code2 = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
  const std::string joined = page_commands::join(kCode);
  const std::string no_link = page_commands::status_no_link();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://www.k7m.example/voice/#" + kCode, joined},
      {"k7m.example/voice#" + kCode, joined},
      {"k7m.example/voice/#" + kCode + " k7m.example/voice/#" + code2, joined},
      {"k7m.example/voice/#" + kCode + "tail", joined},
      {"k7m.example/voice/#" + kCode.substr(1), no_link},
      {"K7M.EXAMPLE/voice/#" + kCode, no_link},
      {"", no_link},
      {std::nullopt, no_link},  // no text at all, or an unreadable clipboard
  };
  for (const auto& [clip, command] : cases) {
    app.clipboard_text = clip ? std::optional(test::with_host(*clip)) : std::nullopt;
    app.log.clear();
    window().visible = false;
    menu("join");
    EXPECT_THAT(app.log, ElementsAre("read_clipboard", "show main", "unminimize main",
                                     "focus main", "eval main " + command))
        << clip.value_or("<none>");
  }
}

TEST_F(Handlers, JoinWaitsForASlowClipboard) {
  app.clipboard_text = test::with_host("k7m.example/voice/#" + kCode);
  app.defer_clipboard = true;
  window().visible = false;
  menu("join");
  // Nothing may happen while the owner has not answered: a window shown now
  // would be joined with text that is not there yet.
  EXPECT_THAT(app.log, ElementsAre("read_clipboard"));
  EXPECT_FALSE(window().visible);
  app.complete_clipboard_read();
  EXPECT_THAT(app.log, ElementsAre("read_clipboard", "show main", "unminimize main", "focus main",
                                   "eval main " + page_commands::join(kCode)));
}

TEST_F(Handlers, JoinWithoutWindowStillReadsTheClipboard) {
  app.windows.clear();
  app.clipboard_text = "x";
  menu("join");
  EXPECT_THAT(app.log, ElementsAre("read_clipboard"));
}

TEST_F(Handlers, AlwaysOnTopFollowsTheCheckMark) {
  auto* top = app.menu_item("top");
  top->flip_by_platform();
  menu("top");
  EXPECT_TRUE(window().on_top);
  top->flip_by_platform();
  menu("top");
  EXPECT_FALSE(window().on_top);
  EXPECT_FALSE(top->entry.checked);

  top->flip_by_platform();
  top->fail = true;  // an unreadable mark counts as unchecked
  menu("top");
  EXPECT_FALSE(window().on_top);
}

TEST_F(Handlers, AlwaysOnTopThatTheDesktopRefusesTakesTheMarkBackOff) {
  auto* top = app.menu_item("top");
  window().fail_everything = true;  // as on Wayland
  top->flip_by_platform();
  menu("top");
  EXPECT_FALSE(window().on_top);
  EXPECT_FALSE(top->entry.checked);
}

TEST_F(Handlers, KeysTheDesktopBoundInsteadShowInTheMenu) {
  ASSERT_TRUE(app.hotkey_binding);
  ASSERT_EQ(app.hotkey_specs.size(), 2u);
  EXPECT_EQ(app.hotkey_specs[0].id, "toggle-mute");
  EXPECT_EQ(app.hotkey_specs[0].description, "Микрофон вкл/выкл");
  EXPECT_EQ(app.hotkey_specs[1].id, "push-to-talk");
  EXPECT_EQ(app.hotkey_specs[1].description, "Говорить, пока зажато");

  ::testing::internal::CaptureStderr();
  // As asked: nothing changes.
  app.hotkey_binding(app, "CmdOrCtrl+Shift+M", std::string("Ctrl+Shift+M"));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", std::string());
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Ctrl+Shift+M)");
  // Other keys: the menu names them, also after the next call title.
  app.hotkey_binding(app, "CmdOrCtrl+Shift+M", std::string("Super+F9"));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", std::string("Pause"));
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Super+F9)");
  EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато: Pause");
  on_title_changed(window(), "K7M Голос · микрофон включён · 2");
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Выключить микрофон  (Super+F9)");
  // A refusal of both: one line; the menu names no keys that do nothing, and
  // its microphone entry still works.
  const shell::Error refused{"the desktop refused the shortcuts"};
  app.hotkey_binding(app, "CmdOrCtrl+Shift+M", shell::Result<std::string>(refused));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", shell::Result<std::string>(refused));
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл");
  EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато");
  on_title_changed(window(), "K7M Голос · микрофон выключен · 2");
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Включить микрофон");
  // The same refusal again (the desktop lost and refused them once more)
  // is not said again; bound anew, the keys come back, and a later failure
  // is said.
  app.hotkey_binding(app, "CmdOrCtrl+Shift+M", shell::Result<std::string>(refused));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", shell::Result<std::string>(refused));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+M", std::string("Ctrl+Shift+M"));
  app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", std::string("Ctrl+Shift+Space"));
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Ctrl+Shift+M)");
  EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато: Ctrl+Shift+Space");
  const shell::Error missing{"the desktop did not bind CmdOrCtrl+Shift+Space"};
  for (int round = 0; round < 2; ++round) {  // reported again when the other changes
    app.hotkey_binding(app, "CmdOrCtrl+Shift+M", std::string("Ctrl+Shift+M"));
    app.hotkey_binding(app, "CmdOrCtrl+Shift+Space", shell::Result<std::string>(missing));
  }
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Ctrl+Shift+M)");
  EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "global hotkeys unavailable: the desktop refused the shortcuts\n"
            "global hotkeys unavailable: the desktop did not bind CmdOrCtrl+Shift+Space\n");
  menu("mute");
  EXPECT_THAT(window().scripts, ::testing::Contains(std::string(page_commands::kToggleMute)));
}

TEST_F(Handlers, LaunchAtLoginMarkShowsTheRealRegistration) {
  auto* autostart = app.menu_item("autostart");
  autostart->flip_by_platform();
  menu("autostart");
  EXPECT_TRUE(app.login_registered);
  EXPECT_TRUE(autostart->entry.checked);

  autostart->flip_by_platform();
  menu("autostart");
  EXPECT_FALSE(app.login_registered);
  EXPECT_FALSE(autostart->entry.checked);

  app.login_write_fails = true;
  autostart->flip_by_platform();
  menu("autostart");
  EXPECT_FALSE(app.login_registered);
  EXPECT_FALSE(autostart->entry.checked);

  // A failed query is taken as "not registered", so the user's click registers.
  app.login_write_fails = false;
  app.login_query_fails = true;
  menu("autostart");
  EXPECT_THAT(app.log, ::testing::Contains("login_enable"));
  EXPECT_FALSE(autostart->entry.checked);
}

TEST_F(Handlers, EveryFailedStepLeavesOneLineAndTheMarksShowWhatIs) {
  ::testing::internal::CaptureStderr();
  // An unreadable clipboard (an owner that never answered) still reads as no link.
  app.clipboard_text = std::nullopt;
  menu("join");
  // On top, then the window cannot come off the top: the mark stays on.
  auto* top = app.menu_item("top");
  top->flip_by_platform();
  menu("top");
  ASSERT_TRUE(window().on_top);
  window().fail_everything = true;
  top->flip_by_platform();
  menu("top");
  EXPECT_TRUE(top->entry.checked);
  // The login item cannot be written: the mark shows it is not registered.
  app.login_write_fails = true;
  auto* autostart = app.menu_item("autostart");
  autostart->flip_by_platform();
  menu("autostart");
  EXPECT_FALSE(autostart->entry.checked);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("cannot read the clipboard: "));
  EXPECT_THAT(err, HasSubstr("cannot take the window off the top: "));
  EXPECT_THAT(err, HasSubstr("cannot launch at login: cannot write autostart"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST_F(Handlers, QuitExitsZero) {
  menu("quit");
  EXPECT_THAT(app.log, ElementsAre("exit 0"));
}

TEST_F(Handlers, OnlyAReleasedLeftClickShowsTheWindow) {
  using K = shell::TrayEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  const std::pair<shell::TrayEvent, bool> cases[] = {
      {{K::Click, B::Left, S::Up, "main"}, true},
      {{K::Click, B::Left, S::Down, "main"}, false},
      {{K::Click, B::Right, S::Up, "main"}, false},
      {{K::Click, B::Middle, S::Up, "main"}, false},
      {{K::DoubleClick, B::Left, S::Up, "main"}, false},
      {{K::Enter, B::Left, S::Up, "main"}, false},
      {{K::Move, B::Left, S::Up, "main"}, false},
      {{K::Leave, B::Left, S::Up, "main"}, false},
  };
  for (const auto& [event, shows] : cases) {
    app.log.clear();
    on_tray_event(*app.main_tray_icon(), event);
    EXPECT_EQ(!app.log.empty(), shows) << static_cast<int>(event.kind);
  }
}

TEST_F(Handlers, TitleFeedsWindowTooltipAndMicrophoneItem) {
  const std::tuple<std::string, std::string> cases[] = {
      {"K7M Голос · микрофон выключен · 3", "Включить микрофон  (Ctrl+Shift+M)"},
      {"K7M Голос · микрофон включён", "Выключить микрофон  (Ctrl+Shift+M)"},
      {"K7M Голос", "Микрофон вкл/выкл  (Ctrl+Shift+M)"},
      {"", "Микрофон вкл/выкл  (Ctrl+Shift+M)"},
  };
  for (const auto& [title, item] : cases) {
    on_title_changed(window(), title);
    EXPECT_EQ(window().title, title);
    EXPECT_EQ(app.main_tray_icon()->spec.tooltip, title);
    EXPECT_EQ(app.menu_item("mute")->entry.label, item);
  }
}

TEST_F(Handlers, TrayIconLookFollowsTheCallAndPushToTalk) {
  using L = shell::TrayLook;
  using S = shell::HotkeyState;
  ASSERT_EQ(app.hotkeys_registered.size(), 2u);
  auto push_to_talk = [&](S state) {
    app.hotkeys_registered[1].second(app, app.hotkeys_registered[1].first, state);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    L look;
  } steps[] = {
      {"start", [] {}, L::Idle},
      {"no call", [&] { on_title_changed(window(), "K7M Голос"); }, L::Idle},
      {"held out of a call", [&] { push_to_talk(S::Pressed); }, L::Idle},
      {"let go", [&] { push_to_talk(S::Released); }, L::Idle},
      {"muted", [&] { on_title_changed(window(), "K7M Голос · микрофон выключен · 2"); }, L::MicOff},
      {"held", [&] { push_to_talk(S::Pressed); }, L::Talking},
      {"the page opens it", [&] { on_title_changed(window(), "K7M Голос · микрофон включён · 2"); },
       L::Talking},
      {"let go", [&] { push_to_talk(S::Released); }, L::MicOn},
      {"muted again", [&] { on_title_changed(window(), "K7M Голос · микрофон выключен · 2"); },
       L::MicOff},
      {"on", [&] { on_title_changed(window(), "микрофон включён"); }, L::MicOn},
      {"both phrases", [&] { on_title_changed(window(), "микрофон выключен микрофон включён"); },
       L::MicOff},
      {"call ends while held",
       [&] {
         push_to_talk(S::Pressed);
         on_title_changed(window(), "K7M Голос");
       },
       L::Idle},
      {"back in a call, let go",
       [&] {
         on_title_changed(window(), "K7M Голос · микрофон выключен · 1");
         push_to_talk(S::Released);
       },
       L::MicOff},
      {"back", [&] { on_title_changed(window(), ""); }, L::Idle},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(app.main_tray_icon()->look, step.look) << step.what;
  }
  // A look the shell cannot show changes nothing else.
  app.main_tray_icon()->fail = true;
  on_title_changed(window(), "K7M Голос · микрофон включён");
  EXPECT_EQ(app.main_tray_icon()->spec.tooltip, "K7M Голос · микрофон включён");
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Выключить микрофон  (Ctrl+Shift+M)");
}

TEST_F(Handlers, TitleStepsAreIndependent) {
  window().fail_everything = true;
  app.tray_icons.clear();
  on_title_changed(window(), "микрофон выключен");
  EXPECT_EQ(app.menu_item("mute")->entry.label, "Включить микрофон  (Ctrl+Shift+M)");
}

TEST_F(Handlers, HotkeysHandTheirCommandsToThePage) {
  using S = shell::HotkeyState;
  on_toggle_hotkey(app, "CmdOrCtrl+Shift+M", S::Pressed);
  on_toggle_hotkey(app, "CmdOrCtrl+Shift+M", S::Released);
  on_push_to_talk_hotkey(app, "CmdOrCtrl+Shift+Space", S::Pressed);
  on_push_to_talk_hotkey(app, "CmdOrCtrl+Shift+Space", S::Released);
  EXPECT_THAT(window().scripts,
              ElementsAre(std::string(page_commands::kToggleMute),
                          std::string(page_commands::kPttDown), std::string(page_commands::kPttUp)));
  EXPECT_THAT(app.log, ::testing::Not(::testing::Contains("show main")));
}

TEST(Hotkeys, TakenCombinationWritesOneLine) {
  struct Case {
    std::set<std::string> taken;
    std::vector<std::string> registered;
  } cases[] = {
      {{"CmdOrCtrl+Shift+M"}, {}},
      {{"CmdOrCtrl+Shift+Space"}, {"CmdOrCtrl+Shift+M"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.taken_hotkeys = c.taken;
    ::testing::internal::CaptureStderr();
    register_hotkeys(app);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("global hotkeys unavailable: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    std::vector<std::string> names;
    for (auto& [name, handler] : app.hotkeys_registered) names.push_back(name);
    EXPECT_EQ(names, c.registered);
  }
}

// The menu names a hotkey only while it works: keys another program holds
// are not named, nor, where the desktop binds them, keys it has not bound.
TEST(Hotkeys, TheMenuNamesOnlyKeysInForce) {
  struct Case {
    const char* name;
    std::set<std::string> taken;
    bool desktop_binds;
    std::string mute_label, ptt_label;
  } cases[] = {
      {"both had", {}, false, "Микрофон вкл/выкл  (Ctrl+Shift+M)",
       "Говорить, пока зажато: Ctrl+Shift+Space"},
      {"toggle taken", {"CmdOrCtrl+Shift+M"}, false, "Микрофон вкл/выкл", "Говорить, пока зажато"},
      {"push-to-talk taken", {"CmdOrCtrl+Shift+Space"}, false, "Микрофон вкл/выкл  (Ctrl+Shift+M)",
       "Говорить, пока зажато"},
      {"the desktop has not answered", {}, true, "Микрофон вкл/выкл", "Говорить, пока зажато"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    app.taken_hotkeys = c.taken;
    app.desktop_binds_hotkeys = c.desktop_binds;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, false).is_ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.menu_item("mute")->entry.label, c.mute_label);
    EXPECT_EQ(app.menu_item("ptt")->entry.label, c.ptt_label);
    on_title_changed(*app.main_window(), "K7M Голос · микрофон выключен · 2");
    // The call's label keeps the keys, or their absence.
    const auto keys = c.mute_label.find("  (");
    EXPECT_EQ(app.menu_item("mute")->entry.label,
              "Включить микрофон" + (keys == std::string::npos ? "" : c.mute_label.substr(keys)));
  }
}

// Where the desktop binds the keys, its answer names them, and a desktop
// without global shortcuts leaves them unnamed with one line.
TEST(Hotkeys, TheDesktopsAnswerNamesTheKeys) {
  for (bool has_shortcuts : {true, false}) {
    SCOPED_TRACE(has_shortcuts ? "bound" : "no global shortcuts");
    FakeApp app;
    app.desktop_binds_hotkeys = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(app, false).is_ok());
    ASSERT_TRUE(app.hotkey_binding);
    ASSERT_EQ(app.hotkeys_registered.size(), 2u);
    const shell::Error missing{"the desktop portal has no global shortcuts"};
    for (const char* accelerator : {"CmdOrCtrl+Shift+M", "CmdOrCtrl+Shift+Space"}) {
      app.hotkey_binding(app, accelerator,
                         has_shortcuts ? shell::Result<std::string>(std::string())
                                       : shell::Result<std::string>(missing));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (has_shortcuts) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл  (Ctrl+Shift+M)");
      EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато: Ctrl+Shift+Space");
    } else {
      EXPECT_EQ(err, "global hotkeys unavailable: the desktop portal has no global shortcuts\n");
      EXPECT_EQ(app.menu_item("mute")->entry.label, "Микрофон вкл/выкл");
      EXPECT_EQ(app.menu_item("ptt")->entry.label, "Говорить, пока зажато");
    }
  }
}

TEST_F(Handlers, NavigationOpensForeignHttpInTheBrowser) {
  EXPECT_TRUE(on_navigation(app, test::with_host("https://k7m.example/voice/")));
  EXPECT_FALSE(on_navigation(app, test::with_host("http://k7m.example/voice/#x")));
  EXPECT_FALSE(on_navigation(app, "https://evil.test/a?b#c"));
  // Dropped: neither in the window nor in the browser.
  EXPECT_FALSE(on_navigation(app, "mailto:a@b.test"));
  EXPECT_FALSE(on_navigation(app, "blob:https://evil.test/5f0c"));
  EXPECT_THAT(app.opened_urls, ElementsAre(test::with_host("http://k7m.example/voice/#x"),
                                           "https://evil.test/a?b#c"));
}

TEST_F(Handlers, AFailedBrowserStartIsReportedInOneShortLine) {
  app.opener_fails = true;
  const std::string huge = "https://evil.test/" + std::string(1 << 20, 'a');
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(on_navigation(app, huge));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Where the link went, never its path, which may hold a room code.
  EXPECT_EQ(err, "cannot open https://evil.test/… in the browser: cannot start xdg-open\n");
}

TEST_F(Handlers, NothingHappensWithoutTheWindow) {
  app.windows.clear();
  for (const char* id : {"show", "mute", "reload", "top"}) menu(id);
  eval_page_command(app, page_commands::kToggleMute);
  EXPECT_TRUE(app.log.empty());
  EXPECT_EQ(on_permission_request(app, shell::PermissionKind::Microphone,
                                  test::with_host("https://k7m.example/voice/")),
            shell::PermissionAnswer::Default);
}

}  // namespace
}  // namespace k7m
