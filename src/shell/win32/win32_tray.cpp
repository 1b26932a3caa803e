#include "shell/win32/win32_tray.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <windowsx.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/log.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

// How this works, and why:
//
// * Every icon has a hidden top-level window of its own. Not a message-only
//   window (HWND_MESSAGE): those receive no broadcast messages ("Window
//   Features", Message-Only Windows), and the taskbar announces a restart of
//   Explorer only by broadcasting "TaskbarCreated" to top-level windows
//   ("Taskbar Creation Notification" in the Shell's taskbar documentation).
//   The same window owns the popup menu, so it also gets its WM_COMMAND.
//
// * NOTIFYICON_VERSION_4 changes the callback message: LOWORD(lParam) is the
//   event (a mouse message, NIN_SELECT, NIN_KEYSELECT, WM_CONTEXTMENU...),
//   HIWORD(lParam) the icon id, and wParam the anchor point in screen
//   coordinates (NOTIFYICONDATAW, uCallbackMessage). Under version 4 the
//   standard tooltip is suppressed unless NIF_SHOWTIP is set (NOTIFYICONDATAW,
//   uFlags), so it always is.
//
// * The popup menu follows Microsoft's recipe for notification icons
//   (TrackPopupMenu, Remarks; KB Q135788): the owner window is made the
//   foreground window first, otherwise the menu does not close when the user
//   clicks elsewhere, and a WM_NULL is posted afterwards, otherwise the next
//   menu closes as soon as it opens.
//
// * The notification area may refuse an icon for a while: at logon the
//   program can start before Explorer is ready to take icons, and a
//   restarted Explorer broadcasts "TaskbarCreated" before it may be able to
//   add them. A refused add is therefore never an error: the icon keeps its
//   state (tooltip, menu) and tries again on the next "TaskbarCreated" and
//   on a timer for as long as it takes (a shell that never takes icons is
//   no reason to stop: it may be replaced), and the add that succeeds
//   carries the current tooltip. Each answer is reported as the tray's
//   presence, so that a window is never hidden into a tray that is not
//   there. An
//   add refused because the icon is in fact still there (Shell_NotifyIconW
//   refuses a second NIM_ADD of the same hWnd and uID) is answered by a
//   NIM_MODIFY that brings it up to date.

constexpr UINT kIconUid = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;
// How often a refused icon is offered again: often through a slow logon,
// then seldom, for as long as the notification area refuses it.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMilliseconds = 2000;
constexpr int kFrequentRetries = 150;  // 5 minutes
constexpr UINT kSlowRetryMilliseconds = 30000;
// The tray's looks, icon groups of the executable (icons/k7m-voice.rc.in),
// in the order of TrayLook: not in a call, microphone on, off, talking.
constexpr WORD kLookResources[] = {32513, 32514, 32515, 32516};
// packaging/windows/installer.nsi looks for a window of this class to tell
// that the program is running.
constexpr wchar_t kWindowClass[] = L"K7MVoiceTrayIcon";
// szTip holds 128 UTF-16 units with the terminating NUL.
constexpr std::size_t kTipUnits = sizeof(NOTIFYICONDATAW{}.szTip) / sizeof(wchar_t) - 1;

// The tooltip as it fits szTip, cut before a surrogate pair rather than
// through it.
std::wstring tip_text(const std::string& text) {
  std::wstring tip = widen(text);
  if (tip.size() > kTipUnits) {
    std::size_t cut = kTipUnits;
    if (IS_HIGH_SURROGATE(tip[cut - 1])) --cut;
    tip.resize(cut);
  }
  return tip;
}

// Menus read '&' as the mark of a mnemonic; the labels carry none.
std::wstring menu_text(const std::string& label) {
  std::wstring text;
  for (wchar_t c : widen(label)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  return text;
}

Error last_error(const std::string& what) {
  return Error{what + ": " + system_error_text(GetLastError())};
}

// A 32-bit icon with straight alpha: a top-down BGRA DIB section as the
// colour bitmap and an all-zero mask, the form CreateIconIndirect takes for
// alpha icons (KB 318876, "How to create an alpha blending cursor or icon").
Result<HICON> make_hicon(const Icon& icon) {
  constexpr std::uint32_t kMaxSide = 1024;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return Error{"the tray icon image is empty or malformed"};
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows, as in Icon
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;

  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) {
    if (color != nullptr) DeleteObject(color);
    return last_error("cannot create the tray icon bitmap");
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  GdiFlush();

  // Monochrome rows are padded to 16 bits (CreateBitmap), and a null
  // buffer would leave the mask undefined.
  const std::size_t mask_row = ((icon.width + 15) / 16) * 2;
  const std::vector<std::uint8_t> zeros(mask_row * icon.height, 0);
  HBITMAP mask =
      CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, zeros.data());
  if (mask == nullptr) {
    DeleteObject(color);
    return last_error("cannot create the tray icon mask");
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON handle = CreateIconIndirect(&info);
  const DWORD error = GetLastError();
  DeleteObject(mask);
  DeleteObject(color);
  if (handle == nullptr) {
    SetLastError(error);
    return last_error("cannot create the tray icon");
  }
  return handle;
}

// A look at the size the notification area shows it: the small icon size
// at the system's scale (16 px at 100 %, 32 at 200 %), which
// "Notifications and the Notification Area" asks icons to come in
// (LoadIconMetric with LIM_SMALL reads the same SM_CXSMICON). The icon
// groups hold every size from 16 to 64 px, so LoadImage finds an exact one
// at the usual scales instead of shrinking a large one.
HICON load_look(TrayLook look) {
  const auto index = static_cast<std::size_t>(look);
  if (index >= std::size(kLookResources)) return nullptr;
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                       MAKEINTRESOURCEW(kLookResources[index]), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON),
                                       GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

// The menu's Windows handle, shared by the menu and, weakly, by its items,
// so that an item outliving its menu only keeps its own state.
struct MenuHandle {
  HMENU menu = nullptr;
  MenuHandle() = default;
  MenuHandle(const MenuHandle&) = delete;
  MenuHandle& operator=(const MenuHandle&) = delete;
  ~MenuHandle() {
    if (menu != nullptr) DestroyMenu(menu);
  }
};

class Win32MenuItem final : public MenuItem {
 public:
  Win32MenuItem(MenuEntry entry, UINT command) : entry_(std::move(entry)), command_(command) {}

  Status set_text(const std::string& text) override {
    if (entry_.kind == MenuEntryKind::Separator) return Error{"a separator has no text"};
    entry_.label = text;
    if (auto menu = owner_.lock()) {
      std::wstring wide = menu_text(text);
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING;
      info.dwTypeData = wide.data();
      if (!SetMenuItemInfoW(menu->menu, command_, FALSE, &info)) {
        return last_error("cannot change the menu item text");
      }
    }
    return {};
  }

  Result<bool> is_checked() override { return entry_.checked; }

  Status set_checked(bool checked) override {
    if (entry_.kind != MenuEntryKind::Check)
      return Error{"menu item \"" + entry_.id + "\" has no check mark"};
    entry_.checked = checked;
    if (auto menu = owner_.lock()) {
      if (CheckMenuItem(menu->menu, command_,
                        MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED)) ==
          static_cast<DWORD>(-1)) {
        return Error{"menu item \"" + entry_.id + "\" is not in its menu"};
      }
    }
    return {};
  }

  // Appends the item to `menu`; an item belongs to one menu only.
  Status attach(const std::shared_ptr<MenuHandle>& menu) {
    if (attached_) return Error{"menu item \"" + entry_.id + "\" is already in a menu"};
    std::wstring text = menu_text(entry_.label);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    info.wID = command_;
    if (entry_.kind == MenuEntryKind::Separator) {
      info.fType = MFT_SEPARATOR;
    } else {
      info.fMask |= MIIM_STRING;
      info.fType = MFT_STRING;
      info.dwTypeData = text.data();
      info.fState = (entry_.enabled ? MFS_ENABLED : MFS_DISABLED) |
                    (entry_.kind == MenuEntryKind::Check && entry_.checked ? MFS_CHECKED : 0u);
    }
    const UINT position = static_cast<UINT>(GetMenuItemCount(menu->menu));
    if (!InsertMenuItemW(menu->menu, position, TRUE, &info)) {
      return last_error("cannot add menu item \"" + entry_.id + "\"");
    }
    owner_ = menu;
    attached_ = true;
    return {};
  }

  // What choosing the item does to the item itself. The check mark flips
  // here, before the command is dispatched, so handlers read the new state.
  // False when the item cannot be chosen.
  bool choose() {
    if (entry_.kind == MenuEntryKind::Separator || !entry_.enabled) return false;
    if (entry_.kind == MenuEntryKind::Check) (void)set_checked(!entry_.checked);
    return true;
  }

  UINT command() const { return command_; }
  const std::string& id() const { return entry_.id; }

 private:
  MenuEntry entry_;
  UINT command_;
  std::weak_ptr<MenuHandle> owner_;
  bool attached_ = false;
};

class Win32Menu final : public Menu {
 public:
  std::shared_ptr<MenuHandle> handle = std::make_shared<MenuHandle>();
  // The menu keeps its items alive; handles to them are shared.
  std::vector<std::shared_ptr<Win32MenuItem>> items;

  Win32MenuItem* item_for(UINT command) const {
    for (const auto& item : items) {
      if (item->command() == command) return item.get();
    }
    return nullptr;
  }
};

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

LRESULT CALLBACK tray_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

Status register_window_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = tray_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return last_error("cannot register the tray window class");
  }
  return {};
}

class Win32TrayIcon final : public TrayIcon {
 public:
  Win32TrayIcon(App& app, TrayIconSpec spec, std::function<void(bool)> tray_host_changed)
      : app_(app), spec_(std::move(spec)), tray_host_changed_(std::move(tray_host_changed)) {}

  ~Win32TrayIcon() override {
    if (hwnd_ != nullptr) {
      if (shown_) {
        NOTIFYICONDATAW data = base_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
      }
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
    if (hicon_ != nullptr) DestroyIcon(hicon_);
    for (HICON look : looks_) {
      if (look != nullptr) DestroyIcon(look);
    }
  }

  Win32TrayIcon(const Win32TrayIcon&) = delete;
  Win32TrayIcon& operator=(const Win32TrayIcon&) = delete;

  App& app() override { return app_; }

  Status set_tooltip(const std::string& tooltip) override {
    spec_.tooltip = tooltip;
    if (!shown_) return {};  // the next add carries it
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    fill_tip(data);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return Error{"cannot change the tray tooltip"};
    return {};
  }

  Status set_look(TrayLook look) override {
    const auto index = static_cast<std::size_t>(look);
    if (index >= looks_.size()) return Error{"no such tray look"};
    if (looks_[index] == nullptr) looks_[index] = load_look(look);
    if (looks_[index] == nullptr && look != TrayLook::Idle) {
      return last_error("the tray look " + std::to_string(index) + " is not in the program");
    }
    look_ = look;
    if (!shown_) return {};  // the next add carries it
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_ICON | NIF_SHOWTIP;
    data.hIcon = current_icon();
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return Error{"cannot change the tray icon"};
    return {};
  }

  const std::string& id() const { return spec_.id; }

  Status create() {
    if (spec_.menu && dynamic_cast<Win32Menu*>(spec_.menu.get()) == nullptr) {
      return Error{"the tray menu was not made by this shell"};
    }
    // The icon's image is normally the application's default icon; an empty one
    // falls back to it as well.
    const Icon* image = &spec_.icon;
    if (image->rgba.empty() && app_.default_icon()) image = &*app_.default_icon();
    auto hicon = make_hicon(*image);
    if (!hicon) return Error{hicon.error()};
    hicon_ = hicon.value();
    // The idle look is the application icon drawn for the tray's size;
    // where the program carries no looks, the given image serves.
    looks_[0] = load_look(TrayLook::Idle);

    if (auto status = register_window_class(); !status) return status;
    // Named as its icon is first shown, for whoever lists the process's
    // windows; the program's name is the program's to give, not this file's.
    const std::wstring name = widen(spec_.tooltip);
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, name.c_str(), WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd_ == nullptr) return last_error("cannot create the tray window");
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // An elevated process would not receive the broadcast from a
    // non-elevated Explorer otherwise (ChangeWindowMessageFilterEx).
    ChangeWindowMessageFilterEx(hwnd_, taskbar_created_message(), MSGFLT_ALLOW, nullptr);

    offer();
    return {};
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kCallbackMessage) {
      if (HIWORD(lparam) == kIconUid) on_notification(LOWORD(lparam), wparam);
      return 0;
    }
    if (message == WM_COMMAND) {
      if (HIWORD(wparam) == 0) on_command(LOWORD(wparam));
      return 0;
    }
    if (message == WM_TIMER && wparam == kRetryTimer) {
      if (add()) {
        KillTimer(hwnd_, kRetryTimer);
        tray_host_changed_(true);
      } else if (++retries_ == kFrequentRetries) {
        SetTimer(hwnd_, kRetryTimer, kSlowRetryMilliseconds, nullptr);
      }
      return 0;
    }
    if (message == taskbar_created_message() && message != 0) {
      // A new taskbar has none of the old icons.
      shown_ = false;
      offer();
      return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
  }

 private:
  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kIconUid;
    return data;
  }

  HICON current_icon() const {
    const HICON look = looks_[static_cast<std::size_t>(look_)];
    return look != nullptr ? look : hicon_;
  }

  void fill_tip(NOTIFYICONDATAW& data) const {
    const std::wstring tip = tip_text(spec_.tooltip);
    tip.copy(data.szTip, tip.size());
    data.szTip[tip.size()] = L'\0';
  }

  // Offers the icon, with the current tooltip, to the notification area.
  bool add() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = current_icon();
    fill_tip(data);
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
    // Must follow every NIM_ADD (Shell_NotifyIconW, NIM_SETVERSION). An
    // icon the area keeps on the old protocol reports its clicks in another
    // form (the event in lParam, the id in wParam, no WM_CONTEXTMENU) and
    // would sit there dead to the user; taken back, it is offered again as
    // a refused one is, in one protocol only.
    data.uVersion = NOTIFYICON_VERSION_4;
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) {
      NOTIFYICONDATAW gone = base_data();
      Shell_NotifyIconW(NIM_DELETE, &gone);
      return false;
    }
    shown_ = true;
    told_refused_ = false;
    return true;
  }

  // Offers the icon and reports the answer.
  void offer() {
    if (add()) {
      KillTimer(hwnd_, kRetryTimer);
      tray_host_changed_(true);
    } else {
      refused();
      tray_host_changed_(false);
    }
  }

  // The icon is not in the notification area: offer it again every few
  // seconds, later less often, and say so once for this absence.
  void refused() {
    if (!told_refused_) {
      told_refused_ = true;
      log_printf("the notification area refused the tray icon; offering it again every %u s",
                 kRetryMilliseconds / 1000);
    }
    retries_ = 0;
    SetTimer(hwnd_, kRetryTimer, kRetryMilliseconds, nullptr);
  }

  void report(TrayEvent::Kind kind, MouseButton button, MouseButtonState state) {
    if (!spec_.on_tray_event) return;
    TrayEvent event;
    event.kind = kind;
    event.button = button;
    event.button_state = state;
    event.id = spec_.id;
    spec_.on_tray_event(*this, event);
  }

  void on_notification(UINT event, WPARAM anchor) {
    using Kind = TrayEvent::Kind;
    constexpr auto up = MouseButtonState::Up;
    constexpr auto down = MouseButtonState::Down;
    switch (event) {
      case WM_LBUTTONDOWN: report(Kind::Click, MouseButton::Left, down); break;
      // The release of the left button is the click. Version 4 also sends
      // NIN_SELECT for a mouse selection (Shell_NotifyIconW, Remarks), right
      // after this WM_LBUTTONUP (Wine does the same): not a second click.
      case WM_LBUTTONUP: report(Kind::Click, MouseButton::Left, up); break;
      case NIN_SELECT: break;
      // Space or Enter on the icon chosen with the keyboard: the keyboard's
      // way of clicking it.
      case NIN_KEYSELECT: report(Kind::Click, MouseButton::Left, up); break;
      case WM_LBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Left, up); break;
      case WM_RBUTTONDOWN: report(Kind::Click, MouseButton::Right, down); break;
      case WM_RBUTTONUP: report(Kind::Click, MouseButton::Right, up); break;
      case WM_RBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Right, up); break;
      case WM_MBUTTONDOWN: report(Kind::Click, MouseButton::Middle, down); break;
      case WM_MBUTTONUP: report(Kind::Click, MouseButton::Middle, up); break;
      case WM_MBUTTONDBLCLK: report(Kind::DoubleClick, MouseButton::Middle, up); break;
      case WM_MOUSEMOVE: report(Kind::Move, MouseButton::Left, up); break;
      case NIN_POPUPOPEN: report(Kind::Enter, MouseButton::Left, up); break;
      case NIN_POPUPCLOSE: report(Kind::Leave, MouseButton::Left, up); break;
      // After the right button's release, or Shift+F10 / the menu key on
      // the icon. A left click never gets here, so never opens the menu.
      case WM_CONTEXTMENU: show_menu(GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)); break;
      default: break;
    }
  }

  void show_menu(int x, int y) {
    auto* menu = dynamic_cast<Win32Menu*>(spec_.menu.get());
    if (menu == nullptr) return;
    SetForegroundWindow(hwnd_);
    UINT flags = TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;
    flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    // The chosen entry arrives as WM_COMMAND, posted to this window.
    TrackPopupMenuEx(menu->handle->menu, flags, x, y, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
  }

  void on_command(UINT command) {
    auto* menu = dynamic_cast<Win32Menu*>(spec_.menu.get());
    Win32MenuItem* item = menu != nullptr ? menu->item_for(command) : nullptr;
    if (item == nullptr || !item->choose()) return;
    if (spec_.on_menu_command) spec_.on_menu_command(app_, MenuEvent{item->id()});
  }

  App& app_;
  TrayIconSpec spec_;
  std::function<void(bool)> tray_host_changed_;
  HWND hwnd_ = nullptr;
  HICON hicon_ = nullptr;
  // Loaded when first shown; the idle look when the icon is made.
  std::array<HICON, std::size(kLookResources)> looks_{};
  TrayLook look_ = TrayLook::Idle;
  bool shown_ = false;  // the notification area has the icon
  bool told_refused_ = false;
  int retries_ = 0;
};

LRESULT CALLBACK tray_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* icon = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (icon == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return icon->handle(message, wparam, lparam);
}

class Win32Tray final : public Tray {
 public:
  Win32Tray(App& app, std::function<void(bool)> tray_host_changed)
      : app_(app), tray_host_changed_(std::move(tray_host_changed)) {}

  Result<std::shared_ptr<MenuItem>> create_item(const MenuEntry& entry) override {
    // WM_COMMAND carries the id in 16 bits, and 0 means no choice.
    if (next_command_ > 0xFFFF) return Error{"too many menu items"};
    return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuItem>(entry, next_command_++));
  }

  Result<std::shared_ptr<Menu>> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& entries) override {
    auto menu = std::make_shared<Win32Menu>();
    menu->handle->menu = CreatePopupMenu();
    if (menu->handle->menu == nullptr) return last_error("cannot create the tray menu");
    for (const auto& entry : entries) {
      auto item = std::dynamic_pointer_cast<Win32MenuItem>(entry);
      if (!item) return Error{"a menu entry was not made by this shell"};
      if (auto status = item->attach(menu->handle); !status) return Error{status.error()};
      menu->items.push_back(std::move(item));
    }
    return std::shared_ptr<Menu>(std::move(menu));
  }

  Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) override {
    if (tray_icon(spec.id) != nullptr)
      return Error{"a tray icon \"" + spec.id + "\" exists already"};
    auto icon = std::make_unique<Win32TrayIcon>(app_, std::move(spec), tray_host_changed_);
    if (auto status = icon->create(); !status) return Error{status.error()};
    icons_.push_back(std::move(icon));
    return static_cast<TrayIcon*>(icons_.back().get());
  }

  TrayIcon* tray_icon(std::string_view id) override {
    for (auto& icon : icons_) {
      if (icon->id() == id) return icon.get();
    }
    return nullptr;
  }

 private:
  App& app_;
  std::function<void(bool)> tray_host_changed_;
  UINT next_command_ = 1;
  std::vector<std::unique_ptr<Win32TrayIcon>> icons_;
};

}  // namespace

std::unique_ptr<Tray> make_tray(App& app, std::function<void(bool)> tray_host_changed) {
  if (!tray_host_changed) tray_host_changed = [](bool) {};
  return std::make_unique<Win32Tray>(app, std::move(tray_host_changed));
}

}  // namespace k7m::shell::win32
