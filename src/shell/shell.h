// The window shell: everything the client needs from the desktop, as one
// interface with a backend per platform (qt/ for Linux, win32/ for Windows).
// No platform type crosses this header; texts are UTF-8 std::string.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/state_store.h"

namespace k7m::shell {

// A failed operation carries a description that can be written as text.
struct Error {
  std::string message;
};

// Success, or the error of a failed operation.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e.message)) {}  // NOLINT: implicit on purpose
  static Status ok() { return {}; }
  bool is_ok() const { return !error_; }
  explicit operator bool() const { return is_ok(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit on purpose
  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T value_or(T fallback) const { return is_ok() ? std::get<0>(v_) : std::move(fallback); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A monitor's full area in physical pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// RGBA pixels, row by row, 4 bytes each.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The kinds the Windows web view reports; a backend maps its own onto these.
enum class PermissionKind {
  Microphone,
  Camera,
  Geolocation,
  Notifications,
  ClipboardRead,
  OtherSensors,
  MidiSysex,
  LocalFonts,
  WindowManagement,
  MultipleAutomaticDownloads,
  FileReadWrite,
  Autoplay,
  // Capture of the screen for sharing (getDisplayMedia); the Windows web
  // view reports no such kind.
  ScreenCapture,
  Other,
};

enum class PermissionAnswer { Allow, Deny, Default };

class App;
class Window;

// What a window is built from. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string start_url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool centered = true;
  bool visible = true;
  // Runs at the creation of every top-level document, before the page's own scripts.
  std::string init_script;
  // Top-level navigations only; false cancels.
  std::function<bool(App&, const std::string& url)> on_navigation;
  std::function<void(Window&, const std::string& title)> on_title_changed;
  // `url` is the asking page's, or the shown document's where the engine gives none.
  std::function<PermissionAnswer(App&, PermissionKind, const std::string& url)> on_permission_request;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  // Only meaningful for CloseRequested: keeps the window alive.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// Which parts of the remembered window state an operation touches.
enum StateParts : unsigned {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_title(const std::string& title) = 0;

  // Queued: the web view evaluates handed-over scripts after the current
  // event, in the order of the calls; nobody waits for a result.
  virtual Status eval_script(std::string script) = 0;

  virtual void on_window_event(std::function<void(App&, WindowEvent&)> listener) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Opens an http or https URL in the user's default browser.
  virtual Status open_url(const std::string& url) = 0;
};

// Opens `url` in the default browser. A failure changes nothing for the
// caller, but it is logged in one line naming the URL's scheme and host
// only, so that a link that silently did nothing can be explained.
void open_in_browser(UrlOpener& opener, const std::string& url);

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Another program owns the clipboard and may answer late or never, so the
  // text arrives through `done`: exactly once, on the main thread, possibly
  // before read_text returns. A clipboard that does not answer in time
  // reads as an error.
  virtual void read_text(std::function<void(Result<std::string>)> done) = 0;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

enum class HotkeyState { Pressed, Released };

// The hotkeys' handlers (this one and the binding handler below) run on the
// main thread, the one that runs the event loop, on every platform: a shell
// whose own threads watch the keys carries what they see there first.
using HotkeyHandler =
    std::function<void(App&, const std::string& hotkey, HotkeyState state)>;

// A system-wide key combination and, for desktops that bind keys by name and
// ask the user (the desktop portal on Wayland), its name and what it does.
struct HotkeySpec {
  HotkeySpec(std::string accel) : accelerator(std::move(accel)) {}  // NOLINT: implicit on purpose
  HotkeySpec(const char* accel) : accelerator(accel) {}             // NOLINT: implicit on purpose
  HotkeySpec(std::string accel, std::string name, std::string what)
      : accelerator(std::move(accel)), id(std::move(name)), description(std::move(what)) {}
  std::string accelerator;
  std::string id;
  std::string description;
};

// What the desktop made of a registered hotkey: its own text for the keys it
// bound (which may differ from the accelerator asked for), or why it bound
// none.
using HotkeyBindingHandler =
    std::function<void(App&, const std::string& accelerator, Result<std::string> trigger)>;

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  // One press per press, however long the combination is held, and one
  // release after it, in order. Where the program takes the keys itself
  // (X11, Win32) the registration is final when this returns; where the
  // desktop binds them (Wayland), the outcome follows through the binding
  // handler.
  virtual Status register_hotkey(const HotkeySpec& spec, HotkeyHandler handler) = 0;
  // Set before registering. Called for every registered hotkey by components
  // whose desktop binds the keys, once the desktop answered and again
  // whenever its binding changes (the user chose other keys, the binding was
  // lost or made anew); never by the others. Hotkeys that fail for one
  // reason get the same error text.
  virtual void on_binding(HotkeyBindingHandler handler) = 0;
  // Whether the desktop binds the keys, so that a registration is only a
  // request whose outcome comes through the binding handler.
  virtual bool desktop_binds() const { return false; }
};

class WindowState {
 public:
  virtual ~WindowState() = default;
  // Writes the state file now, refreshing the given parts of every window.
  virtual Status save_now(unsigned parts) = 0;
  // Applies the remembered parts to a window; never shows, hides or focuses it.
  virtual Status restore(Window& window, unsigned parts) = 0;
};

// Entries of the tray menu.
enum class MenuEntryKind { Plain, Check, Separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Plain;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// A live menu entry: changes through it show in the menu at once.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual Status set_text(const std::string& text) = 0;
  virtual Result<bool> is_checked() = 0;
  virtual Status set_checked(bool checked) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

struct MenuEvent {
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
  std::string id;
};

// What the tray icon's picture says about the call. Each look is an image
// of the shell's own, made at build time from the application icon; Idle is
// the application icon itself.
enum class TrayLook { Idle, MicOn, MicOff, Talking };

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual App& app() = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  // Changes the picture only: the tooltip and the menu stay as they are.
  virtual Status set_look(TrayLook look) = 0;
};

struct TrayIconSpec {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  std::function<void(App&, const MenuEvent&)> on_menu_command;
  std::function<void(TrayIcon&, const TrayEvent&)> on_tray_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<std::shared_ptr<MenuItem>> create_item(const MenuEntry& entry) = 0;
  virtual Result<std::shared_ptr<Menu>> create_menu(
      const std::vector<std::shared_ptr<MenuItem>>& entries) = 0;
  // The shell keeps the icon, findable by id, until exit.
  virtual Result<TrayIcon*> create_tray_icon(TrayIconSpec spec) = 0;
  virtual TrayIcon* tray_icon(std::string_view id) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Windows live until exit once built.
  virtual Window* window(std::string_view label) = 0;
  virtual Result<Window*> build_window(WindowSpec spec) = 0;

  // Runs the event loop on the calling thread until exit() and returns its
  // status. The setup step runs once when the loop is ready; an error from it
  // writes "Failed to setup app: <error>" to standard error and aborts.
  virtual int run() = 0;
  // Ends the event loop; run() then returns `status`.
  virtual void exit(int status) = 0;

  // The typed store the handlers share (the tray's item handles).
  virtual StateStore& state_store() = 0;
  virtual const std::optional<Icon>& default_icon() const = 0;

  virtual UrlOpener& url_opener() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Hotkeys& hotkeys() = 0;
  virtual WindowState& window_state() = 0;
  virtual LoginItem& login_item() = 0;
  virtual Tray& tray() = 0;

  // What the user answered to pages' permission requests is kept until
  // this: afterwards every page asks again.
  virtual Status forget_permission_answers() = 0;
};

// Settings of the six components, registered in this order.
struct SingleInstanceSettings {
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_reactivate;
};
struct UrlOpenerSettings {};
struct ClipboardSettings {};
struct HotkeySettings {};
struct WindowStateSettings {
  std::string file_name;
  unsigned parts = kStateSize | kStatePosition;
};
struct LoginItemSettings {
  std::vector<std::string> args;
};

using Component = std::variant<SingleInstanceSettings, UrlOpenerSettings, ClipboardSettings,
                               HotkeySettings, WindowStateSettings, LoginItemSettings>;

// How the window and the web engine draw (shell/common/graphics.h decides):
// "auto" judges by the machine.
enum class GraphicsSetting { Auto, Software, Gpu };

// The user's settings file, read once at start by the shell layer, which
// alone knows its keys: each part gets its own values, typed. Lines about
// the file name it first (`file`); the texts here come without it.
struct HotkeyFromFile {
  // How the file names this hotkey, for lines about it.
  std::string name;
  // The accelerator text as written; nothing: not set, or not text.
  std::optional<std::string> accelerator;
  // Why the value is no accelerator text; empty where there is none.
  std::string problem;
};
struct HotkeysFromFile {
  std::string file;
  // Why the file gives nothing at all (it cannot be read, it is no JSON
  // object); empty where it was read or is absent.
  std::string unusable;
  // One line for each key no part of the program takes.
  std::vector<std::string> unknown_keys;
  HotkeyFromFile toggle_mute;
  HotkeyFromFile push_to_talk;
};
struct GraphicsFromFile {
  GraphicsSetting setting = GraphicsSetting::Auto;
  // The whole line about a value that is no setting; empty where there is none.
  std::string problem;
};
struct UserSettings {
  HotkeysFromFile hotkeys;
  GraphicsFromFile graphics;
};

// Identity and assets the shell needs to build the application.
struct AppContext {
  std::string product_name;
  // The name the user interface shows, in its language (Russian).
  std::string local_name;
  std::string identifier;
  std::optional<Icon> default_icon;
  std::string_view offline_page;  // embedded HTML, served at the shell's local origin
  // The setting the shell applies itself, before the toolkit starts.
  GraphicsFromFile graphics;
};

using SetupStep = std::function<Status(App&)>;

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual AppBuilder& component(Component c) = 0;
  virtual AppBuilder& setup(SetupStep step) = 0;
  // Initialises the components in registration order. A later copy of the
  // program ends inside this call, after handing over to the running copy.
  virtual Result<std::unique_ptr<App>> build(AppContext context) = 0;
};

// One per backend; argc/argv are handed over untouched.
std::unique_ptr<AppBuilder> create_app_builder(int argc, char** argv);

// Loads the default window icon the platform's way (executable resources on
// Windows, embedded image elsewhere).
std::optional<Icon> load_default_icon();

}  // namespace k7m::shell
