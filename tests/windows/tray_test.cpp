// The Windows tray under Wine: the real notification area (Wine's
// standalone "Wine System Tray" window under Xvfb), real mouse input through
// SendInput, the real popup menu, and the program's own create_tray and
// handlers on a fake application; and a notification area of the test's own
// that refuses icons, as Explorer does before it is ready.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_shell.h"
#include "windows/child_process.h"
#include "windows/notification_area_standin.h"
#include "shell/win32/win32_tray.h"
#include "tray/menu_model.h"
#include "tray/tray.h"

namespace k7m {
namespace {

using namespace std::chrono_literals;
using test::StandInNotificationArea;

// Wine draws the notification area as a standalone window with one child
// per icon when no XEmbed tray host runs (as seen with Wine 8.0). The
// class names are Wine's own; the test needs them to find and click icons.
constexpr wchar_t kWineTrayClass[] = L"__winex11_standalone_tray";
constexpr wchar_t kWineTrayIconClass[] = L"__winex11_tray_icon";
// The tray's own hidden window, owner of the popup menu.
constexpr wchar_t kTrayWindowClass[] = L"K7MVoiceTrayIcon";

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int len = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::vector<HWND> tray_icon_windows() {
  std::vector<HWND> icons;
  HWND tray = FindWindowW(kWineTrayClass, nullptr);
  if (tray == nullptr) return icons;
  EnumChildWindows(
      tray,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        if (std::wstring(name) == kWineTrayIconClass && IsWindowVisible(child)) {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(child);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&icons));
  return icons;
}

// Runs this thread's messages until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
}

void click(POINT at, bool right) {
  SetCursorPos(at.x, at.y);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

POINT centre(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

HWND open_menu_window() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

// An open popup menu keeps the main thread in its modal loop; a test that
// goes wrong must fail, not hang there. Sent from another thread,
// WM_CANCELMODE reaches the menu's owner inside that loop and ends the menu.
void close_menu() {
  if (HWND owner = FindWindowW(kTrayWindowClass, nullptr)) {
    SendMessageTimeoutW(owner, WM_CANCELMODE, 0, 0, SMTO_NORMAL, 2000, nullptr);
  }
}

// Closes every menu that opens while it lives, remembering that one did.
class MenuGuard {
 public:
  MenuGuard()
      : thread_([this] {
          while (!stop_) {
            if (open_menu_window() != nullptr) {
              seen_ = true;
              close_menu();
            }
            Sleep(10);
          }
        }) {}
  ~MenuGuard() {
    stop_ = true;
    thread_.join();
  }
  bool seen() const { return seen_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::thread thread_;
};

struct ShownEntry {
  bool separator = false;
  std::string text;
  bool grayed = false;
  bool checked = false;
  UINT command = 0;
};

std::vector<ShownEntry> read_menu(HMENU menu) {
  std::vector<ShownEntry> entries;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    entries.push_back({(info.fType & MFT_SEPARATOR) != 0, narrow(text),
                       (info.fState & MFS_GRAYED) != 0, (info.fState & MFS_CHECKED) != 0,
                       info.wID});
  }
  return entries;
}

// What a helper thread saw of the popup menu while the main thread sat in
// the menu's modal loop, and the entry it then clicked.
struct MenuVisit {
  std::vector<ShownEntry> entries;
  bool opened = false;
};

// Right-clicks `icon`, reads the menu once it shows and clicks entry
// `choose` (by position).
MenuVisit choose_from_menu(HWND icon, int choose) {
  MenuVisit visit;
  std::atomic<bool> finished{false};
  std::thread helper([&] {
    click(centre(icon), true);
    for (int i = 0; i < 500 && open_menu_window() == nullptr; ++i) Sleep(10);
    HWND window = open_menu_window();
    if (window != nullptr) {
      auto menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
      visit.entries = read_menu(menu);
      visit.opened = true;
      RECT item{};
      GetMenuItemRect(nullptr, menu, static_cast<UINT>(choose), &item);
      click(POINT{(item.left + item.right) / 2, (item.top + item.bottom) / 2}, false);
      for (int i = 0; i < 300 && open_menu_window() != nullptr; ++i) Sleep(10);
      if (open_menu_window() != nullptr) close_menu();
    }
    finished = true;
  });
  pump_until([&] { return finished.load() && open_menu_window() == nullptr; });
  helper.join();
  return visit;
}

// What this process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_("k7m-tray-stderr-" + std::to_string(GetCurrentProcessId()) + ".txt") {
    std::fflush(stderr);
    saved_ = _dup(2);
    const int file = _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, 0600);
    _dup2(file, 2);
    _close(file);
  }
  ~StderrCapture() {
    restore();
    std::remove(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The fake application with the real tray in place of the fake one.
class Win32TrayApp : public fake::FakeApp {
 public:
  Win32TrayApp()
      : win32_tray(shell::win32::make_tray(
            *this, [this](bool available) { tray_answers.push_back(available); })) {}
  shell::Tray& tray() override { return *win32_tray; }
  std::unique_ptr<shell::Tray> win32_tray;
  // The tray's presence as the notification area's answers report it.
  std::vector<bool> tray_answers;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!under_wine()) GTEST_SKIP() << "finds and clicks icons in Wine's notification area";
    icons_before_ = tray_icon_windows();
    shell::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    ASSERT_TRUE(app_.build_window(spec));
  }

  // create_tray as the program runs it; returns the icon's window in the
  // notification area.
  HWND create() {
    auto status = create_tray(app_);
    EXPECT_TRUE(status) << (status ? "" : status.error());
    HWND icon = nullptr;
    pump_until([&] {
      for (HWND w : tray_icon_windows()) {
        if (std::find(icons_before_.begin(), icons_before_.end(), w) == icons_before_.end())
          icon = w;
      }
      return icon != nullptr;
    });
    return icon;
  }

  bool logged(const std::string& entry) const {
    return std::find(app_.log.begin(), app_.log.end(), entry) != app_.log.end();
  }

  Win32TrayApp app_;
  std::vector<HWND> icons_before_;
};

TEST_F(TrayTest, IconAppearsInTheNotificationAreaAndGoesWithTheTray) {
  HWND icon = create();
  ASSERT_NE(icon, nullptr) << "no new icon in the Wine System Tray window";
  EXPECT_EQ(tray_icon_windows().size(), icons_before_.size() + 1);
  EXPECT_NE(app_.tray().tray_icon("main"), nullptr);

  app_.win32_tray.reset();
  EXPECT_TRUE(pump_until([&] { return tray_icon_windows().size() == icons_before_.size(); }));
}

TEST_F(TrayTest, LeftClickShowsTheWindowAndOpensNoMenu) {
  HWND icon = create();
  ASSERT_NE(icon, nullptr);
  MenuGuard guard;
  click(centre(icon), false);
  EXPECT_TRUE(pump_until([&] { return logged("show main"); }));
  // Anything still on its way arrives within this time.
  pump_until([&] { return guard.seen(); }, 500ms);
  EXPECT_FALSE(guard.seen());
  EXPECT_TRUE(app_.main_window()->visible);
}

TEST_F(TrayTest, RightClickOpensTheElevenEntryMenuWithLiveTexts) {
  app_.login_registered = true;
  HWND icon = create();
  ASSERT_NE(icon, nullptr);
  // The page's title reaches the microphone entry through its handle.
  on_title_changed(*app_.main_window(), "K7M Голос · микрофон выключен · 2");

  const MenuVisit visit = choose_from_menu(icon, 0);  // then "Показать окно"
  ASSERT_TRUE(visit.opened);
  const auto expected = menu::tray_menu_entries(true);
  ASSERT_EQ(visit.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i + 1));
    const ShownEntry& shown = visit.entries[i];
    EXPECT_EQ(shown.separator, expected[i].kind == shell::MenuEntryKind::Separator);
    if (shown.separator) continue;
    const std::string text = expected[i].id == "mute"
                                 ? menu::microphone_item_text("Включить микрофон")
                                 : expected[i].label;
    EXPECT_EQ(shown.text, text);
    EXPECT_EQ(shown.grayed, !expected[i].enabled);
    EXPECT_EQ(shown.checked, expected[i].checked);
  }
  EXPECT_TRUE(pump_until([&] { return logged("show main"); }));
  EXPECT_TRUE(app_.tray().tray_icon("main")->set_tooltip("K7M Голос · микрофон включён"));
}

TEST_F(TrayTest, CheckMarkFlipsBeforeTheCommandArrives) {
  HWND icon = create();
  ASSERT_NE(icon, nullptr);
  constexpr int kTop = 6;  // "Поверх всех окон"

  // on_menu_command reads the mark to decide: on top after the first
  // choice, off again after the second.
  MenuVisit visit = choose_from_menu(icon, kTop);
  ASSERT_TRUE(visit.opened);
  EXPECT_FALSE(visit.entries[kTop].checked);
  EXPECT_TRUE(pump_until([&] { return logged("on_top main"); }));
  EXPECT_TRUE(app_.main_window()->on_top);

  visit = choose_from_menu(icon, kTop);
  ASSERT_TRUE(visit.opened);
  EXPECT_TRUE(visit.entries[kTop].checked);
  EXPECT_TRUE(pump_until([&] { return logged("not_on_top main"); }));
  EXPECT_FALSE(app_.main_window()->on_top);
}

TEST_F(TrayTest, OnlyEnabledEntriesDispatchAndCheckMarksFlipFirst) {
  shell::Tray& tray = app_.tray();
  using shell::MenuEntryKind;
  std::vector<std::shared_ptr<shell::MenuItem>> items;
  for (const shell::MenuEntry& entry : {
           shell::MenuEntry{MenuEntryKind::Plain, "plain", "Plain & simple", true, false},
           shell::MenuEntry{MenuEntryKind::Separator, {}, {}, true, false},
           shell::MenuEntry{MenuEntryKind::Plain, "greyed", "Greyed", false, false},
           shell::MenuEntry{MenuEntryKind::Check, "check", "Check", true, false},
       }) {
    items.push_back(tray.create_item(entry).value());
  }
  shell::TrayIconSpec spec;
  spec.id = "main";
  spec.icon = *app_.default_icon();
  spec.menu = tray.create_menu(items).value();
  std::vector<std::string> received;
  spec.on_menu_command = [&](shell::App&, const shell::MenuEvent& event) {
    received.push_back(event.id +
                       (event.id == "check" && items[3]->is_checked().value() ? "+" : ""));
  };
  ASSERT_TRUE(tray.create_tray_icon(spec));
  HWND icon = nullptr;
  ASSERT_TRUE(pump_until([&] {
    return (icon = tray_icon_windows().size() > icons_before_.size() ? tray_icon_windows().back()
                                                                     : nullptr) != nullptr;
  }));

  const MenuVisit visit = choose_from_menu(icon, 0);
  ASSERT_TRUE(visit.opened);
  ASSERT_EQ(visit.entries.size(), 4u);
  EXPECT_EQ(visit.entries[0].text, "Plain && simple");  // shown as "Plain & simple"
  ASSERT_TRUE(pump_until([&] { return received.size() == 1; }));

  // What the menu would post for the greyed entry, the separator and the
  // check entry; only the last acts, its mark already set when it does.
  HWND owner = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(owner, nullptr);
  for (int i : {2, 1, 3}) PostMessageW(owner, WM_COMMAND, visit.entries[i].command, 0);
  pump_until([&] { return received.size() > 2; }, 1s);
  EXPECT_EQ(received, (std::vector<std::string>{"plain", "check+"}));
  EXPECT_TRUE(items[3]->is_checked().value());
}

TEST_F(TrayTest, IconReturnsWhenTheTaskbarIsCreatedAgain) {
  HWND icon = create();
  ASSERT_NE(icon, nullptr);
  HWND owner = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(owner, nullptr);

  // What a restarted Explorer looks like: the icon is gone, then the new
  // taskbar broadcasts "TaskbarCreated" to every top-level window. The tray
  // gives its one icon the id 1.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_TRUE(pump_until([&] { return tray_icon_windows().size() == icons_before_.size(); }));

  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(pump_until([&] { return tray_icon_windows().size() == icons_before_.size() + 1; }));
}

// At logon the notification area may not take icons yet: the tray is made
// all the same, keeps its tooltip meanwhile, says so once on standard error
// and offers the icon again every 2 s until it is taken, with the tooltip it
// has by then; then it stops asking.
TEST_F(TrayTest, ARefusedIconIsOfferedAgainWithItsCurrentTooltip) {
  StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  StderrCapture capture;
  auto status = create_tray(app_);
  ASSERT_TRUE(status) << status.error();
  shell::TrayIcon* icon = app_.tray().tray_icon("main");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->set_tooltip("K7M Голос · микрофон включён"));

  // The first offer and two more, all refused.
  EXPECT_TRUE(pump_until([&] { return area.adds().size() >= 3; }, 8s));
  area.accept();
  ASSERT_TRUE(pump_until(
      [&] {
        const auto adds = area.adds();
        return !adds.empty() && adds.back().accepted;
      },
      5s));
  const auto taken = area.adds().back();
  EXPECT_EQ(taken.tip, L"K7M Голос · микрофон включён");
  EXPECT_EQ(taken.id, 1u);
  EXPECT_EQ(taken.owner, FindWindowW(kTrayWindowClass, nullptr));
  // Taken: no more offers.
  const std::size_t offers = area.adds().size();
  pump_until([] { return false; }, 2500ms);
  EXPECT_EQ(area.adds().size(), offers);

  EXPECT_EQ(count_of(capture.text(), "the notification area refused the tray icon"), 1u);
  EXPECT_EQ(app_.tray_answers, (std::vector<bool>{false, true}));
}

// An area that takes the icon but keeps it on the old protocol, whose
// clicks the icon would not understand: the icon is taken back and offered
// again until the area speaks version 4 with it.
TEST_F(TrayTest, AnIconLeftOnTheOldProtocolIsTakenBackAndOfferedAgain) {
  StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  area.accept();
  area.refuse_version(true);
  StderrCapture capture;
  ASSERT_TRUE(create_tray(app_));
  const auto messages = [&] {
    std::vector<std::pair<DWORD, bool>> out;
    for (const auto& r : area.requests()) out.emplace_back(r.message, r.accepted);
    return out;
  };
  using Step = std::pair<DWORD, bool>;
  const std::vector<Step> refused{{NIM_ADD, true}, {NIM_SETVERSION, false}, {NIM_DELETE, true}};
  ASSERT_TRUE(pump_until([&] { return messages().size() >= refused.size(); }, 3s));
  const auto first = messages();
  EXPECT_EQ(std::vector<Step>(first.begin(), first.begin() + 3), refused);

  area.refuse_version(false);
  ASSERT_TRUE(pump_until(
      [&] {
        const auto all = messages();
        return !all.empty() && all.back() == Step{NIM_SETVERSION, true};
      },
      5s));
  auto all = messages();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ((std::vector<Step>(all.end() - 2, all.end())),
            (std::vector<Step>{{NIM_ADD, true}, {NIM_SETVERSION, true}}));
  EXPECT_EQ(count_of(capture.text(), "the notification area refused the tray icon"), 1u);
}

// A restarted taskbar that refuses the icon at first: the icon is offered
// again, and comes back with the tooltip set while it was away.
TEST_F(TrayTest, AnIconRefusedAfterTaskbarCreatedComesBackWithTheLaterTooltip) {
  HWND shown = create();
  ASSERT_NE(shown, nullptr);
  HWND owner = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(owner, nullptr);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_TRUE(pump_until([&] { return tray_icon_windows().size() == icons_before_.size(); }));

  StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  StderrCapture capture;
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(pump_until([&] { return !area.adds().empty(); }, 3s));
  EXPECT_TRUE(app_.tray().tray_icon("main")->set_tooltip("K7M Голос · микрофон выключен"));

  area.accept();
  ASSERT_TRUE(pump_until(
      [&] {
        const auto adds = area.adds();
        return !adds.empty() && adds.back().accepted;
      },
      5s));
  EXPECT_EQ(area.adds().back().tip, L"K7M Голос · микрофон выключен");
  EXPECT_EQ(count_of(capture.text(), "the notification area refused the tray icon"), 1u);
  EXPECT_EQ(app_.tray_answers, (std::vector<bool>{true, false, true}));
}

// The program started at logon (--minimized) while the notification area
// refuses icons: the setup goes on past the tray to the meeting window
// (which here fails for want of WebView2) instead of ending at the tray.
TEST_F(TrayTest, TheProgramGoesOnWhenTheNotificationAreaRefusesItsIcon) {
  StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  test::Child program(test::test_directory() + L"..\\k7m-voice.exe", {L"--minimized"});
  ASSERT_TRUE(program.started());
  long status = -1;
  for (int i = 0; i < 1200 && status == -1; ++i) {
    status = program.wait(50ms);
    // Without WebView2 the program tells the user in a message box.
    if (HWND box = FindWindowW(L"#32770", nullptr); box != nullptr && IsWindowVisible(box)) {
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  const std::string output = program.read_all(2s);
  EXPECT_EQ(status, 3) << output;
  EXPECT_EQ(count_of(output, "the notification area refused the tray icon;"), 1u) << output;
  EXPECT_NE(output.find("Failed to setup app: "), std::string::npos) << output;
  EXPECT_NE(output.find("WebView2"), std::string::npos) << output;
  EXPECT_FALSE(area.adds().empty());
}

// The picture follows the call: each look is its own image at the small
// icon size, the same image each time it comes back.
TEST_F(TrayTest, ThePictureFollowsTheCallAndPushToTalk) {
  StandInNotificationArea area;
  ASSERT_TRUE(area.found_first()) << "Shell_NotifyIconW would not reach the stand-in";
  area.accept();
  ASSERT_TRUE(create_tray(app_));
  ASSERT_TRUE(pump_until([&] { return !area.adds().empty(); }, 3s));
  auto shown = [&] {
    const auto requests = area.requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
      if (!r->bits.empty()) return *r;
    }
    return StandInNotificationArea::Request{};
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* look;
  } steps[] = {
      {"no call", [&] { on_title_changed(*app_.main_window(), "K7M Голос"); }, "idle"},
      {"on", [&] { on_title_changed(*app_.main_window(), "K7M Голос · микрофон включён · 2"); },
       "mic-on"},
      {"off", [&] { on_title_changed(*app_.main_window(), "K7M Голос · микрофон выключен · 2"); },
       "mic-off"},
      {"talking", [&] { on_push_to_talk_held(app_, true); }, "talking"},
      {"back",
       [&] {
         on_push_to_talk_held(app_, false);
         on_title_changed(*app_.main_window(), "K7M Голос");
       },
       "idle"},
  };
  const auto first = shown();
  ASSERT_FALSE(first.bits.empty()) << "the first add carries no icon";
  std::map<std::string, std::vector<unsigned char>> looks{{"idle", first.bits}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t before = area.requests().size();
    step.act();
    ASSERT_GT(area.requests().size(), before);
    const auto now = shown();
    EXPECT_EQ(now.message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(now.width, static_cast<UINT>(GetSystemMetrics(SM_CXSMICON)));
    EXPECT_EQ(now.height, static_cast<UINT>(GetSystemMetrics(SM_CYSMICON)));
    const auto [known, added] = looks.emplace(step.look, now.bits);
    if (!added) {
      EXPECT_TRUE(known->second == now.bits) << step.look << " looks different now";
    }
  }
  ASSERT_EQ(looks.size(), 4u);
  std::set<std::vector<unsigned char>> distinct;
  for (const auto& [look, bits] : looks) distinct.insert(bits);
  EXPECT_EQ(distinct.size(), 4u) << "two looks share a picture";
}

TEST(TrayIconImage, MalformedImagesAreRefusedAndTheDefaultIconFillsIn) {
  fake::FakeApp app;
  app.icon = shell::Icon{2, 2, std::vector<std::uint8_t>(16, 255)};
  auto tray = shell::win32::make_tray(app, nullptr);
  struct Case {
    const char* name;
    shell::Icon icon;
    bool ok;
  };
  const Case cases[] = {
      {"no pixels: the default icon", shell::Icon{}, true},
      {"width without pixels", shell::Icon{4, 4, {}}, true},
      {"too few bytes", shell::Icon{2, 2, std::vector<std::uint8_t>(15, 255)}, false},
      {"zero height", shell::Icon{2, 0, std::vector<std::uint8_t>(8, 255)}, false},
      {"too large", shell::Icon{5000, 1, std::vector<std::uint8_t>(20000, 255)}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::TrayIconSpec spec;
    spec.id = "icon" + std::to_string(n++);
    spec.icon = c.icon;
    auto created = tray->create_tray_icon(spec);
    EXPECT_EQ(created.is_ok(), c.ok) << (created ? "" : created.error());
  }
  shell::TrayIconSpec duplicate;
  duplicate.id = "icon0";
  EXPECT_FALSE(tray->create_tray_icon(duplicate));
}

}  // namespace
}  // namespace k7m
