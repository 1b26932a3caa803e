// The small pure rules: start flag, page command texts, menu model, hotkey
// display text, call status labels and the invite-link scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/start_args.h"
#include "build_config.h"
#include "shortcuts/hotkey_text.h"
#include "tray/call_status.h"
#include "tray/invite_link.h"
#include "tray/menu_model.h"
#include "unit/test_host.h"
#include "window/page_commands.h"

namespace k7m {
namespace {

const std::string kCode = "abcdefghijklmnopqrstuvwxyzAB09_-";  // 32

TEST(StartMinimized, OnlyTheExactFlagAnywhere) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"k7m-voice"}, false},
      {{"k7m-voice", "--minimized"}, true},
      {{"k7m-voice", "x", "--minimized", "y", "--minimized"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"k7m-voice", "--Minimized"}, false},
      {{"k7m-voice", "-minimized"}, false},
      {{"k7m-voice", "--minimized=1"}, false},
      {{"k7m-voice", "--minimized "}, false},
      {{"k7m-voice", " --minimized"}, false},
      {{"k7m-voice", std::string("--minimized\0x", 13)}, false},
      {{}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(start_minimized(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(PageCommands, ExactTexts) {
  EXPECT_EQ(page_commands::kToggleMute, "window.__k7m && __k7m.toggleMute()");
  EXPECT_EQ(page_commands::kPttDown, "window.__k7m && __k7m.pttDown()");
  EXPECT_EQ(page_commands::kPttUp, "window.__k7m && __k7m.pttUp()");
  EXPECT_EQ(page_commands::join(kCode), "window.__k7m && __k7m.join('" + kCode + "')");
  EXPECT_EQ(page_commands::status_no_link(),
            test::with_host("window.__k7m && __k7m.status('В буфере обмена нет ссылки вида "
                            "k7m.example/voice/#… — скопируйте приглашение и попробуйте снова.')"));
  EXPECT_EQ(page_commands::reload(),
            test::with_host("if (location.pathname.startsWith('/voice')) location.reload(); "
                            "else location.href = 'https://k7m.example/voice/'"));
}

TEST(PageCommands, JoinRefusesAnythingButARoomCode) {
  for (const std::string& bad : {kCode.substr(1), kCode + "x", std::string(),
                                kCode.substr(1) + "'", kCode.substr(2) + "')"}) {
    EXPECT_EQ(page_commands::join(bad), "") << bad;
  }
}

TEST(PageCommands, NoLinkMessageNeedsNoEscaping) {
  const std::string_view message = build::kNoLinkMessage;
  EXPECT_EQ(message.find('\''), std::string_view::npos);
  EXPECT_EQ(message.find('\\'), std::string_view::npos);
  EXPECT_NE(message.find("/voice/#\u2026 \u2014 "), std::string_view::npos);
}

TEST(HotkeyText, ReplacesCmdOrCtrlCaseSensitively) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+M", "Ctrl+Shift+M"},
      {"CmdOrCtrl+Shift+Space", "Ctrl+Shift+Space"},
      {"Alt+F4", "Alt+F4"},
      {"cmdorctrl+Shift+M", "cmdorctrl+Shift+M"},
      {"CmdOrCtrl+CmdOrCtrl", "Ctrl+Ctrl"},
      {"CmdOrCtrlCmdOrCtrl", "CtrlCtrl"},
      {"CmdOrCtr", "CmdOrCtr"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hotkeys::display_text(in), out) << in;
}

TEST(Menu, ElevenEntriesAsTheTrayShowsThem) {
  using K = shell::MenuEntryKind;
  const std::vector<shell::MenuEntry> expected = {
      {K::Plain, "show", "Показать окно", true, false},
      {K::Separator, "", "", true, false},
      {K::Plain, "mute", "Микрофон вкл/выкл  (Ctrl+Shift+M)", true, false},
      {K::Plain, "ptt", "Говорить, пока зажато: Ctrl+Shift+Space", false, false},
      {K::Plain, "join", "Войти по ссылке из буфера обмена", true, false},
      {K::Separator, "", "", true, false},
      {K::Check, "top", "Поверх всех окон", true, false},
      {K::Check, "autostart", "Запускать при входе в систему", true, false},
      {K::Plain, "reload", "Перезагрузить страницу", true, false},
      {K::Separator, "", "", true, false},
      {K::Plain, "quit", "Выйти из приложения", true, false},
  };
  EXPECT_EQ(menu::tray_menu_entries(false), expected);
  auto registered = expected;
  registered[7].checked = true;
  EXPECT_EQ(menu::tray_menu_entries(true), registered);
}

TEST(CallStatus, LabelFromTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"K7M Голос · микрофон выключен · 3", "Включить микрофон"},
      {"K7M Голос · микрофон включён · 3", "Выключить микрофон"},
      {"K7M Голос · микрофон включён", "Выключить микрофон"},
      {"микрофон включён", "Выключить микрофон"},
      {"микрофон выключен", "Включить микрофон"},
      {"микрофон включён и микрофон выключен", "Включить микрофон"},
      {"K7M Голос · микрофон включен", "Микрофон вкл/выкл"},  // "е" instead of "ё"
      {"K7M Голос · Микрофон включён", "Микрофон вкл/выкл"},
      {"K7M Голос", "Микрофон вкл/выкл"},
      {"", "Микрофон вкл/выкл"},
  };
  for (const auto& [title, label] : cases) {
    EXPECT_EQ(microphone_state_label(title), label) << title;
  }
  EXPECT_EQ(menu::microphone_item_text(microphone_state_label("")), menu::microphone_label());
  EXPECT_EQ(menu::microphone_item_text("Включить микрофон"), "Включить микрофон  (Ctrl+Shift+M)");
}

TEST(InviteLink, FindsTheFirstRoomCode) {
  const std::string other = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.k7m.example/voice/#" + kCode, kCode},
      {"k7m.example/voice#" + kCode, kCode},
      {"see k7m.example/voice/#" + kCode + " and k7m.example/voice/#" + other, kCode},
      {"k7m.example/voice/#" + kCode + "MORE", kCode},
      {"k7m.example/voice/#" + kCode.substr(1), std::nullopt},
      {"k7m.example/voice/#" + kCode.substr(1) + "! k7m.example/voice/#" + other, other},
      {"K7M.EXAMPLE/voice/#" + kCode, std::nullopt},
      {"k7m.example/Voice/#" + kCode, std::nullopt},
      {"k7m.example/voice//#" + kCode, std::nullopt},
      {"k7m.example/voice/" + kCode, std::nullopt},
      {"k7mXexample/voice/#" + kCode, std::nullopt},
      {"k7m.example.k7m.example/voice/#" + kCode, kCode},
      {"", std::nullopt},
      {"k7m.example/voice/#", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    const std::string text = test::with_host(raw);
    SCOPED_TRACE(text);
    const auto code = find_room_code(text);
    EXPECT_EQ(code ? std::optional<std::string>(std::string(*code)) : std::nullopt, expected);
  }
}

TEST(InviteLink, HugeAdversarialTextIsScannedWithoutTrouble) {
  // Many near-misses in a row: a backtracking engine would blow its stack or
  // take quadratic time here.
  std::string text;
  const std::string near_miss = test::with_host("k7m.example/voice/#") + kCode.substr(1) + "!";
  while (text.size() < 8'000'000) text += near_miss;
  EXPECT_FALSE(find_room_code(text));
  text += test::with_host("k7m.example/voice#") + kCode;
  EXPECT_EQ(find_room_code(text), kCode);
}

}  // namespace
}  // namespace k7m
