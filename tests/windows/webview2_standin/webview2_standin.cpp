// The WebView2 engine for the tests, which cannot run under Wine. One DLL
// serves as either end of the start: as WebView2Loader.dll it exports the
// loader's documented entry point; installed where the runtime lives, as
// EBWebView\x64\EmbeddedBrowserWebView.dll, it exports the runtime's own
// entry point, which Microsoft's loader and the program's fallback call.
// Either way it serves the interfaces the client uses with the tables of
// Microsoft's WebView2.h, the header the client is built on, each method
// filled in by its name there.
//
// It behaves like the engine where the client can tell the difference:
//   * every completion and every event arrives later, from the message loop
//     of the thread that created the environment, never inside the call
//     that caused it;
//   * calls from any other thread fail with RPC_E_WRONG_THREAD;
//   * handlers are held from add_* to remove_* or Close, strings are
//     CoTaskMemAlloc'd, a cancelled navigation still completes (with
//     OPERATION_CANCELED), a new document runs the registered scripts.
//
// What it does is written to the file named by K7M_WV2_STANDIN_LOG, one
// line per call or event: the calling thread's id, a tab, the name, then
// tab-separated fields (backslash, tab, CR and LF escaped as \\ \t \r \n).
// Lines named "fault" mark a misuse by the client (wrong thread, a call on
// an object it had released, more releases than references). Close lists
// the references the client holds then ("held-at-close"); the end of the
// process those it never gave back ("outstanding") and a last line
// "exit outstanding=<references> handlers=<handlers still held>".
//
// It takes commands from the file named by K7M_WV2_STANDIN_COMMANDS, read
// on a timer of the UI thread once the client has navigated; one per line,
// "<id> <verb> <arguments>", each run after the previous one finished and
// answered by a "done <id> ..." line:
//   title <text>                      the page changes its title
//   navigate <url> [user] [unreadable]  the page starts a top-level
//                                     navigation; "unreadable": its
//                                     NavigationStarting cannot give its URL
//   redirect <url> <target> [user]    a navigation that the server redirects
//   permission <kind> <url> [user]    the page asks for a permission
//   newwindow <url> user|nouser       the page asks for a new window
//   processfailed <kind>              a process of the engine fails; with 0,
//                                     the browser process, the environment
//                                     and web view die with it (calls on
//                                     them fail) and a new environment
//                                     starts a fresh web view
//   network up | network down <status>  later loads succeed / fail so
//   http <status>                     later loads of web pages get that HTTP
//                                     answer (0: 200); 400 and above end as
//                                     failures, as the engine's error page
//   answer <kind> <origin> allow|deny the user answers the engine's own
//                                     prompt; the profile keeps the answer
//   answers                           the answers the profile keeps, one
//                                     field "<kind> <origin> <state>" each
//   sync                              nothing; answers once all before it ran
// Each environment's start logs "browser-arguments" with the switches its
// browser process would get: the options' AdditionalBrowserArguments with
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS appended, as WebView2 documents it
// (empty: none).
// K7M_WV2_STANDIN_NETWORK=<status> starts with the network down;
// K7M_WV2_STANDIN_FAIL=environment|environment-async|controller makes that
// step fail with E_FAIL, and =<method> (put_IsWebMessageEnabled,
// put_AreHostObjectsAllowed, put_AreDevToolsEnabled, put_Cancel) makes that
// method fail with E_FAIL and change nothing; K7M_WV2_STANDIN_DELAY=<ms>
// lets the environment take that long to start, as a cold engine does;
// K7M_WV2_STANDIN_HOLD=<file> holds every environment after the first (a
// new engine after a failed one) until that file exists, logging "held"
// when it starts to wait.
// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ---- text ----------------------------------------------------------------

std::string utf8(std::wstring_view text) {
  // The API reports failure for a length of zero, so empty text is answered before it is asked.
  // The length is passed explicitly, hence no terminator is counted or written: the first call
  // measures, the second fills exactly that many bytes. A single U+00E9 is one unit in and two
  // bytes out.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// Takes null as empty text, which lets the entry points log a string argument of the client before
// they check it: Navigate with a null URL is logged with an empty field and then answered with
// E_INVALIDARG.
std::string utf8(const wchar_t* text) {
  return text == nullptr ? std::string() : utf8(std::wstring_view(text));
}

// The reverse of utf8, with the same measure-then-fill pair of calls and the same early answer for
// empty text. Commands come in as UTF-8 and pass through here, and settings_put widens its method
// name to compare it with fail_step.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), units);
  return out;
}

// Keeps one log record on one line with its fields split by tabs alone. The backslash is escaped
// as well, so that reading back is unambiguous: a real tab becomes backslash and t, while a
// backslash followed by t in the text becomes two backslashes and t.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A string for the client, which frees it with CoTaskMemFree.
LPWSTR co_string(const std::wstring& text) {
  // Counted in bytes and with the terminator, which c_str() guarantees to be there to copy: "ab"
  // is 3 units, 6 bytes. When the allocation fails the result is null and nothing is copied.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

// 64 bits give at most 16 digits, which with "0x" and the terminator fit easily. Callers cast an
// HRESULT to 32 unsigned bits first; passed as it is, the negative E_FAIL would be sign-extended
// and logged as 0xffffffff80004005 instead of 0x80004005.
std::string hex(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Unset, empty and too long all come back as empty, which the callers read as "not given". On
// success the API returns the length without the terminator; for a buffer that is too small it
// returns the size needed, which is 2048 or more and so is caught by the same comparison.
std::wstring environment_variable(const wchar_t* name) {
  wchar_t buffer[2048];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 2048);
  return length > 0 && length < 2048 ? std::wstring(buffer, length) : std::wstring();
}

// ---- log -----------------------------------------------------------------

std::mutex g_log_mutex;
// Stays invalid when no log is asked for or the file cannot be opened; write_line then drops its
// lines silently. Like g_log_opened it is used under g_log_mutex, apart from the last line written
// at process end.
HANDLE g_log = INVALID_HANDLE_VALUE;
bool g_log_opened = false;

// Opens the log on the first line written, so the variable has to be set before the first call
// into the DLL. The caller holds g_log_mutex, which is not recursive: calling say from in here
// would lock up.
void write_line(const std::string& line) {
  if (!g_log_opened) {
    // Set before the attempt, so that a missing variable or a failed open is settled once and not
    // tried again for every line.
    g_log_opened = true;
    const std::wstring path = environment_variable(L"K7M_WV2_STANDIN_LOG");
    if (!path.empty()) {
      // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the current end of the
      // file, so an existing log is continued and several writers do not overwrite one another.
      // The wide sharing lets a test read or delete the file while the process runs.
      g_log = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  if (g_log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(g_log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Builds a complete record without touching the lock or the file. The fields are escaped but
// `what` is not, so text from the client belongs in the fields. On thread 1234,
// compose("registered", {"3"}) gives 1234, tab, registered, tab, 3, newline.
std::string compose(std::string_view what, std::initializer_list<std::string_view> fields) {
  std::string line = std::to_string(::GetCurrentThreadId());
  line += '\t';
  line += what;
  for (std::string_view field : fields) {
    line += '\t';
    line += escape(field);
  }
  line += '\n';
  return line;
}

// Composes first and locks just for the write, so that lines of different threads never mix and
// the lock is held briefly. The views point into the caller's arguments, whose temporaries live
// until the call is over.
template <class... Fields>
void say(std::string_view what, const Fields&... fields) {
  const std::string line = compose(what, {std::string_view(fields)...});
  std::lock_guard lock(g_log_mutex);
  write_line(line);
}

// ---- the UI thread -------------------------------------------------------

HINSTANCE g_module = nullptr;
// Zero until the first environment is asked for; that caller's thread is then kept for the rest of
// the process. enter compares every checked call with it, and DllMain takes zero to mean that no
// environment was ever requested.
DWORD g_ui_thread = 0;
HWND g_pump = nullptr;  // message-only window of the UI thread
// Its LPARAM is an owning Task pointer. pump_procedure deletes what it points to, so nothing but
// post may send this message.
constexpr UINT kTaskMessage = WM_APP + 0x4B7;
constexpr UINT_PTR kCommandTimer = 1;
constexpr UINT_PTR kStartTimer = 2;
constexpr UINT_PTR kHoldTimer = 3;

using Task = std::function<void()>;

// Runs `task` from the UI thread's message loop, after everything posted
// before it: how the engine reports back.
void post(Task task) {
  // A window message carries no more than a pointer, so the closure moves to the heap and belongs
  // to the message from here on. pump_procedure deletes it after running it; if the message cannot
  // be queued, it is deleted here without having run.
  auto* owned = new Task(std::move(task));
  if (g_pump == nullptr ||
      !::PostMessageW(g_pump, kTaskMessage, 0, reinterpret_cast<LPARAM>(owned))) {
    delete owned;
    say("fault", "cannot post to the UI thread");
  }
}

void poll_commands();
void start_environment();

// Runs on the thread that created the window, which is what brings tasks, commands and delayed
// starts onto the UI thread. They therefore need the client to keep dispatching messages; while it
// does not, nothing is delivered.
LRESULT CALLBACK pump_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTaskMessage) {
    // The closure is deleted only after it returns. A client handler called from it may run a
    // message loop of its own, which can enter this procedure again for other tasks while this one
    // is still in progress.
    auto* task = reinterpret_cast<Task*>(lparam);
    (*task)();
    delete task;
    return 0;
  }
  if (message == WM_TIMER && wparam == kCommandTimer) {
    poll_commands();
    return 0;
  }
  // A timer made with SetTimer repeats, so it has to be stopped for a single start. It is stopped
  // before the start and not after: the client's handler may ask for another environment right
  // away, and that can set this same timer again.
  if (message == WM_TIMER && wparam == kStartTimer) {
    ::KillTimer(hwnd, kStartTimer);
    start_environment();
    return 0;
  }
  // Looks for the file on every tick and leaves the timer running until it is there. Existence is
  // enough; the file is not opened, so an empty one will do.
  if (message == WM_TIMER && wparam == kHoldTimer) {
    const std::wstring hold = environment_variable(L"K7M_WV2_STANDIN_HOLD");
    if (::GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES) {
      ::KillTimer(hwnd, kHoldTimer);
      say("released");
      start_environment();
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// May be called for every environment; the window is made once. It has to run on the UI thread,
// since a window's messages go to the loop of the thread that created it, and the entry point
// makes sure of that before it calls.
bool make_pump() {
  if (g_pump != nullptr) return true;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = pump_procedure;
  window_class.hInstance = g_module;
  window_class.lpszClassName = L"K7MWebView2StandIn";
  // The class may be there already from an earlier attempt that registered it and then failed to
  // create the window. Treating that as an error would make every later attempt fail too.
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  g_pump = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, g_module, nullptr);
  return g_pump != nullptr;
}

// ---- objects handed to the client ----------------------------------------

// Each environment starts a generation of the engine (a browser process);
// objects of an earlier one only answer with errors.
int g_generation = 0;

// Reference counts are the client's references only; the stand-in's own
// holds during a call are counted apart. Objects are never freed, so that a
// call on a released one is reported instead of crashing the client.
struct Tracked {
  // Registers the object in g_objects under a numbered name. Definition below, because it needs
  // the list and the serial number.
  explicit Tracked(std::string kind);
  virtual ~Tracked() = default;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  std::string name;
  // Taken when the object is constructed and never changed. usable compares it with the current
  // number, which is how a web view or controller kept from an earlier engine is recognised after
  // begin_generation has counted on.
  int generation = g_generation;
  // COM lets any thread add and release references.
  std::atomic<long> refs{0};
  // A plain int, unlike refs: it is changed through Hold, from tasks and commands that run on the
  // UI thread. Above zero it tells enter that a call on an object without client references is
  // legitimate, as with event arguments during their event.
  int holds = 0;
};

// Every object constructed so far, in order of creation. Nothing is taken out, which lets the
// counts be summed up at Close and at the end of the process.
std::vector<Tracked*> g_objects;
int g_serial = 0;
bool g_closed = false;  // the controller was closed

// Negative counts are left out instead of being added, so that an object released too often cannot
// hide one that is still held: counts of 2, 0 and -1 give 2, not 1. With `write` set, each object
// still held also gets its own line.
long outstanding_references(bool write) {
  long total = 0;
  for (Tracked* object : g_objects) {
    if (object->refs > 0) {
      total += object->refs;
      if (write) say("outstanding", object->name, std::to_string(object->refs.load()));
    }
  }
  return total;
}

// The serial number runs over all kinds together, so a name is unique in the log and shows the
// order of creation. In a plain run the environment is Environment#1, and creating its controller
// makes WebView#2 and then Controller#3.
Tracked::Tracked(std::string kind) : name(std::move(kind) + "#" + std::to_string(++g_serial)) {
  g_objects.push_back(this);
}

// The object the client sees: the interface (a vtable pointer), then ours.
template <class Iface>
struct Face {
  // Must stay the first member. The client's pointer is the address of this field, and owner_of
  // relies on it also being the address of the whole Face.
  Iface iface;
  Tracked* owner;
};

// Goes from the pointer the client passes as `this` back to our object. That holds for pointers
// that came from a Com object's get() or share(); for any other interface pointer the memory
// behind it is not a Face.
template <class Iface>
Tracked* owner_of(Iface* p) {
  return reinterpret_cast<Face<Iface>*>(p)->owner;
}

// Logs a call and says whether it may go on.
bool enter(Tracked* object, std::string_view method,
           std::initializer_list<std::string_view> fields = {}) {
  // The call is logged before anything is judged, so rejected calls show up too. Callers turn a
  // false result into RPC_E_WRONG_THREAD and must do so before touching any state, since the
  // engine's state has no lock.
  std::string what = object->name + "." + std::string(method);
  {
    const std::string line = compose(what, fields);
    std::lock_guard lock(g_log_mutex);
    write_line(line);
  }
  // A wrong thread ends the call here, and the fault line names the method. The reference-counting
  // methods and the query_interface template do not come through enter and are therefore open to
  // any thread.
  if (::GetCurrentThreadId() != g_ui_thread) {
    say("fault", "called from a thread other than the UI thread", what);
    return false;
  }
  // Reported but not refused: the object still exists, so the call can be answered and the test
  // continues to the next finding. Without the look at holds, each getter called on event
  // arguments would be reported, because the client never owns a reference to them.
  if (object->refs <= 0 && object->holds == 0) {
    say("fault", "call on an object the client had released", what);
  }
  return true;
}

// Uses the value the atomic increment returned for both the log and the result. Reading the
// counter again could show what another thread did in between.
ULONG add_ref(Tracked* object) {
  const long refs = ++object->refs;
  say(object->name + ".AddRef", std::to_string(refs));
  return static_cast<ULONG>(refs);
}

// Counts down without freeing anything, so a count below zero is possible and is the sign of one
// Release too many.
ULONG release(Tracked* object) {
  const long refs = --object->refs;
  say(object->name + ".Release", std::to_string(refs));
  if (refs < 0) say("fault", "released more often than referenced", object->name);
  // Marks the moment the client has given back its last reference after Close. With the web view
  // and its settings each held once, the first Release still finds a sum of 1 and stays silent;
  // the second finds 0 and writes the line.
  if (refs == 0 && g_closed && outstanding_references(false) == 0) say("all-released");
  // The result is unsigned, so a count of -1 would reach the client as 4294967295. It gets 0
  // instead; the log keeps the real number.
  return static_cast<ULONG>(refs < 0 ? 0 : refs);
}

template <class Iface>
HRESULT STDMETHODCALLTYPE query_interface(Iface* self, REFIID riid, void** out);
template <class Iface>
ULONG STDMETHODCALLTYPE add_ref_of(Iface* self) {
  return add_ref(owner_of(self));
}
template <class Iface>
ULONG STDMETHODCALLTYPE release_of(Iface* self) {
  return release(owner_of(self));
}

// Ties a tracked object to one C interface. get() lends the pointer without counting, for event
// senders and arguments; share() counts a reference that the client has to release. The vtable is
// only pointed to, so it must outlive the object, which the static tables of the *_vtable
// functions do.
template <class Iface>
struct Com : Tracked {
  Com(std::string kind, const GUID* iid, const void* vtable)
      : Tracked(std::move(kind)),
        face{Iface{static_cast<decltype(Iface::lpVtbl)>(vtable)}, this},
        iid_(iid) {}
  Iface* get() { return &face.iface; }
  // Hands out one reference to the client (an out parameter).
  Iface* share() {
    add_ref(this);
    return get();
  }
  Face<Iface> face;
  const GUID* iid_;  // nullptr: only IUnknown is answered
};

// Answers IUnknown and the object's own interface with the same pointer, plus one reference. The
// downcast is unchecked: the method may only stand in the table of an object built on Com of the
// same Iface. Further interfaces need a function of their own in front of this one, like
// view_query.
template <class Iface>
HRESULT STDMETHODCALLTYPE query_interface(Iface* self, REFIID riid, void** out) {
  auto* object = static_cast<Com<Iface>*>(owner_of(self));
  say(object->name + ".QueryInterface");
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || (object->iid_ != nullptr && riid == *object->iid_)) {
    *out = self;
    add_ref(object);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// A held reference for the length of a call into the client.
class Hold {
 public:
  // Raises holds and not refs, so a hold never appears in the reference sums. Being a count, it
  // nests: an event fired from within another event's handler holds the web view a second time.
  explicit Hold(Tracked* object) : object_(object) { ++object_->holds; }
  ~Hold() { --object_->holds; }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Tracked* object_;
};

// ---- vtables --------------------------------------------------------------

enum InterfaceIndex : int {
  // The values are positions in kInterfaceNames, so a new interface has to be added at the same
  // place in both lists.
  kEnvironmentIndex,
  kControllerIndex,
  kWebViewIndex,
  kSettingsIndex,
  kNavigationStartingArgsIndex,
  kNavigationCompletedArgsIndex,
  kPermissionArgsIndex,
  kNewWindowArgsIndex,
  kProcessFailedArgsIndex,
  kWebView13Index,
  kProfileIndex,
  kProfile4Index,
  kPermissionSettingIndex,
  kPermissionSettingsIndex,
};

// Indexed by InterfaceIndex: kWebView13Index is 9 and picks "ICoreWebView2_13". If the orders
// drift apart, the program still compiles and the log names the wrong interface.
constexpr const char* kInterfaceNames[] = {
    "ICoreWebView2Environment",
    "ICoreWebView2Controller",
    "ICoreWebView2",
    "ICoreWebView2Settings",
    "ICoreWebView2NavigationStartingEventArgs",
    "ICoreWebView2NavigationCompletedEventArgs",
    "ICoreWebView2PermissionRequestedEventArgs",
    "ICoreWebView2NewWindowRequestedEventArgs",
    "ICoreWebView2ProcessFailedEventArgs",
    "ICoreWebView2_13",
    "ICoreWebView2Profile",
    "ICoreWebView2Profile4",
    "ICoreWebView2PermissionSetting",
    "ICoreWebView2PermissionSettingCollectionView",
};

// A method the stand-in does not serve. The x64 calling convention lets a
// function that takes fewer arguments stand for any method.
template <int Interface, std::size_t Slot>
HRESULT STDMETHODCALLTYPE unimplemented(void*) {
  // The slot is counted from zero over the whole table, IUnknown included, so slot 3 is the first
  // method the interface adds. With that number the method can be looked up in WebView2.h.
  say("unimplemented", kInterfaceNames[Interface], std::to_string(Slot));
  return E_NOTIMPL;
}

// The function gets nothing from its caller that would tell which slot it was reached through. A
// separate instantiation per slot carries the number in its template argument instead.
template <int Interface, std::size_t... Slots>
std::array<void*, sizeof...(Slots)> unimplemented_table(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void*>(&unimplemented<Interface, Slots>)...};
}

// Fills every method of `table` still empty with `unimplemented`, then the
// three of IUnknown. The tables are WebView2.h's own, so every method the
// stand-in serves sits where Microsoft's header puts it.
template <int Interface, class Iface, class Vtbl>
void finish_vtable(Vtbl& table) {
  // The table is treated as an array of pointers below, which requires that it holds nothing else.
  static_assert(sizeof(Vtbl) % sizeof(void*) == 0);
  constexpr std::size_t kSlots = sizeof(Vtbl) / sizeof(void*);
  static const auto stubs = unimplemented_table<Interface>(std::make_index_sequence<kSlots>());
  auto* bytes = reinterpret_cast<unsigned char*>(&table);
  // Starts behind QueryInterface, AddRef and Release, which are set at the end in any case.
  for (std::size_t slot = 3; slot < kSlots; ++slot) {
    // Copied byte by byte because every field has a different function pointer type. An unserved
    // method is recognised by being null, so the caller has to value-initialise its table; every
    // *_vtable function does so with t{}.
    void* present = nullptr;
    std::memcpy(&present, bytes + slot * sizeof(void*), sizeof(void*));
    if (present == nullptr) std::memcpy(bytes + slot * sizeof(void*), &stubs[slot], sizeof(void*));
  }
  // Overwrites whatever the table held in these three fields. A type with its own QueryInterface
  // therefore has to assign it after this call, as web_view_vtable and profile_vtable do.
  table.QueryInterface = &query_interface<Iface>;
  table.AddRef = &add_ref_of<Iface>;
  table.Release = &release_of<Iface>;
}

// ---- state of the engine -------------------------------------------------

template <class Handler>
struct Registration {
  // Unique across all events, because add_handler draws every token from the one counter in
  // Engine. That counter starts at 1, so a zeroed token never matches a registration.
  std::int64_t token;
  // The entry owns one reference, taken in add_handler and given back in remove_handler or
  // release_handlers.
  Handler* handler;
};

// One instance serves the whole process. A new environment resets what belongs to a web view:
// handlers, scripts, source, title and the three flags. The counters, the network and HTTP
// settings and fail_step carry on, so tokens and navigation ids are not reused after an engine
// failure.
struct Engine {
  std::int64_t next_token = 1;
  std::vector<Registration<ICoreWebView2NavigationStartingEventHandler>> navigation_starting;
  std::vector<Registration<ICoreWebView2NavigationCompletedEventHandler>> navigation_completed;
  std::vector<Registration<ICoreWebView2PermissionRequestedEventHandler>> permission_requested;
  std::vector<Registration<ICoreWebView2NewWindowRequestedEventHandler>> new_window_requested;
  std::vector<Registration<ICoreWebView2DocumentTitleChangedEventHandler>> title_changed;
  std::vector<Registration<ICoreWebView2ProcessFailedEventHandler>> process_failed;
  // Pairs of id and text. The scripts are not executed; the "document" line reports how many were
  // registered when a document loaded, which is what a test can check.
  std::vector<std::pair<int, std::wstring>> document_scripts;
  int next_script = 1;
  std::wstring source;
  std::wstring title;
  UINT64 next_navigation = 1;
  int network_error = 0;  // 0: loads succeed
  int http_status = 0;    // 0: the server answers 200
  // Navigations with a smaller id were stopped (Stop) before they loaded.
  UINT64 stopped_below = 0;
  // Set by the first Navigate or NavigateToString of a generation, which starts the polling for
  // commands. It keeps later navigations from setting the timer again.
  bool navigated = false;
  bool closed = false;
  bool dead = false;  // its browser process failed
  // Read from the environment once, together with the UI thread's id. Changing the variable later
  // in the process has no effect.
  std::wstring fail_step;
  int leaked_handlers = 0;  // held by a web view that was never closed
};

Engine g_engine;
Tracked* g_web_view_object = nullptr;  // the web view, as events' sender

std::string int_text(long long value) { return std::to_string(value); }

template <class Handler>
void release_handlers(const char* event, std::vector<Registration<Handler>>& list) {
  for (auto& registration : list) {
    // Release returns what the client's own object still counts. A number above zero in the log
    // says that someone besides the engine holds the handler.
    const ULONG left = registration.handler->lpVtbl->Release(registration.handler);
    say("handler-released", event, int_text(registration.token), int_text(left));
  }
  list.clear();
}

// Each entry gets its own reference, so registering the same handler twice is two independent
// registrations with two tokens. If the first handler is for NavigationStarting and the next for
// ProcessFailed, they get tokens 1 and 2, although they are in different lists.
template <class Handler>
HRESULT add_handler(std::vector<Registration<Handler>>& list, Handler* handler,
                    EventRegistrationToken* token) {
  if (handler == nullptr || token == nullptr) {
    say("fault", "add_ handler or token is null");
    return E_POINTER;
  }
  if (g_engine.closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  handler->lpVtbl->AddRef(handler);
  token->value = g_engine.next_token++;
  list.push_back({token->value, handler});
  say("registered", int_text(token->value));
  return S_OK;
}

// Works on the list alone and does not ask whether the web view is still open. After Close the
// lists are empty, so a late removal ends in the "unregistered-unknown" line and still returns
// S_OK.
template <class Handler>
HRESULT remove_handler(std::vector<Registration<Handler>>& list,
                       EventRegistrationToken token) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->token == token.value) {
      Handler* handler = it->handler;
      // Erased before the Release, which may destroy the handler and run client code that comes
      // back to this list. The pointer is copied first, since the iterator is gone after the
      // erase.
      list.erase(it);
      handler->lpVtbl->Release(handler);
      say("unregistered", int_text(token.value));
      return S_OK;
    }
  }
  say("unregistered-unknown", int_text(token.value));
  return S_OK;
}

// Calls every handler of `list`, each held for the length of its call; a
// handler may remove itself or others meanwhile.
template <class Handler, class... Args>
int fire(std::vector<Registration<Handler>>& list, Args... args) {
  // The client may have released the web view it gets as sender, or may do so inside a handler.
  // The hold keeps its calls on the sender from being reported as calls on a released object.
  std::optional<Hold> view_hold;
  if (g_web_view_object != nullptr) view_hold.emplace(g_web_view_object);
  // Iterates over a copy, since a handler that adds or removes registrations changes the list
  // itself. A handler added during the event is not in the copy and first hears the next event.
  const auto snapshot = list;
  for (const auto& registration : snapshot) {
    // The copy took no references, so its pointers are good only while the entry is still in the
    // real list. If the first of two handlers removes the second, or closes the web view, the
    // second is skipped here without being touched.
    const bool registered = std::any_of(
        list.begin(), list.end(), [&](const auto& r) { return r.token == registration.token; });
    if (!registered) continue;
    Handler* handler = registration.handler;
    // A handler that removes itself gives up the list's reference while its own code is running.
    // This extra one keeps it alive until Invoke has returned.
    handler->lpVtbl->AddRef(handler);
    const HRESULT hr = handler->lpVtbl->Invoke(handler, args...);
    handler->lpVtbl->Release(handler);
    if (FAILED(hr))
      say("handler-failed", int_text(registration.token), hex(static_cast<std::uint32_t>(hr)));
  }
  // The number registered when the event began, including handlers that were skipped because an
  // earlier one removed them. Zero means nobody was listening, which callers report as
  // "unobserved" or in the "listeners" field.
  return static_cast<int>(snapshot.size());
}

// ---- settings ------------------------------------------------------------

constexpr const char* kSettingNames[] = {
    "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
};

// Its values survive repeated get_Settings calls because the web view hands out the same object
// each time. The methods do not consult usable, so the settings answer even after Close or a
// failed browser process.
struct Settings : Com<ICoreWebView2Settings> {
  Settings();
  // One value per entry of kSettingNames, in the same order, all switched on at first. A client
  // that wants a feature off has to say so, and the put_ lines in the log show whether it did.
  BOOL values[9] = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE};
};

// One instantiation per setting; K selects both the name for the log and the value. Index 4, for
// example, logs get_AreDevToolsEnabled and reads values[4].
template <int K>
HRESULT STDMETHODCALLTYPE settings_get(ICoreWebView2Settings* self, BOOL* value) {
  auto* settings = static_cast<Settings*>(owner_of(self));
  if (!enter(settings, std::string("get_") + kSettingNames[K])) return RPC_E_WRONG_THREAD;
  if (value == nullptr) return E_POINTER;
  *value = settings->values[K];
  return S_OK;
}

// Logs the value as 1 or 0 but stores the BOOL as it came, so a get returns exactly what was put.
template <int K>
HRESULT STDMETHODCALLTYPE settings_put(ICoreWebView2Settings* self, BOOL value) {
  auto* settings = static_cast<Settings*>(owner_of(self));
  const std::string method = std::string("put_") + kSettingNames[K];
  if (!enter(settings, method, {value ? "1" : "0"})) return RPC_E_WRONG_THREAD;
  // Compares by method name, and returns before the store. With K7M_WV2_STANDIN_FAIL set to
  // put_AreDevToolsEnabled, index 4 answers E_FAIL and values[4] stays TRUE, so a client that
  // ignores the result can be caught with the feature still on.
  if (g_engine.fail_step == wide(method)) return E_FAIL;
  settings->values[K] = value;
  return S_OK;
}

// The table is built at the first call and shared by all Settings objects, which keep its address.
// It leaves as const void* because Com casts it back to the interface's own vtable type. The other
// *_vtable functions work the same way.
const void* settings_vtable() {
  static const auto table = [] {
    ICoreWebView2SettingsVtbl t{};
    // The index has to match the setting's position in kSettingNames, for get and put alike. A
    // slip would compile and quietly serve one setting under another's name.
    t.get_IsScriptEnabled = &settings_get<0>;
    t.put_IsScriptEnabled = &settings_put<0>;
    t.get_IsWebMessageEnabled = &settings_get<1>;
    t.put_IsWebMessageEnabled = &settings_put<1>;
    t.get_AreDefaultScriptDialogsEnabled = &settings_get<2>;
    t.put_AreDefaultScriptDialogsEnabled = &settings_put<2>;
    t.get_IsStatusBarEnabled = &settings_get<3>;
    t.put_IsStatusBarEnabled = &settings_put<3>;
    t.get_AreDevToolsEnabled = &settings_get<4>;
    t.put_AreDevToolsEnabled = &settings_put<4>;
    t.get_AreDefaultContextMenusEnabled = &settings_get<5>;
    t.put_AreDefaultContextMenusEnabled = &settings_put<5>;
    t.get_AreHostObjectsAllowed = &settings_get<6>;
    t.put_AreHostObjectsAllowed = &settings_put<6>;
    t.get_IsZoomControlEnabled = &settings_get<7>;
    t.put_IsZoomControlEnabled = &settings_put<7>;
    t.get_IsBuiltInErrorPageEnabled = &settings_get<8>;
    t.put_IsBuiltInErrorPageEnabled = &settings_put<8>;
    finish_vtable<kSettingsIndex, ICoreWebView2Settings>(t);
    return t;
  }();
  return &table;
}

Settings::Settings() : Com("Settings", &IID_ICoreWebView2Settings, settings_vtable()) {}

// ---- event args ------------------------------------------------------------

struct NavigationStartingArgs : Com<ICoreWebView2NavigationStartingEventArgs> {
  // A redirect gets its own object with the same id, since the handlers are called once per step.
  NavigationStartingArgs(std::wstring u, UINT64 i, bool user, bool redirected);
  std::wstring uri;
  bool unreadable = false;  // get_Uri fails
  UINT64 id;
  BOOL user_initiated;
  BOOL is_redirected;
  // Written by put_Cancel and read by fire_starting after all handlers have returned. The handlers
  // share the one object, so the last value written decides.
  BOOL cancel = FALSE;
};

// Declares the local `args` for the method it stands in. The cast is not checked: Type must be the
// class whose vtable holds the method.
#define K7M_STANDIN_ARGS(Type, self) auto* args = static_cast<Type*>(owner_of(self))

// Hands out a fresh copy for each call, which the client has to free with CoTaskMemFree. As in the
// other methods, the call is logged and the thread checked before the out pointer is looked at.
HRESULT STDMETHODCALLTYPE starting_get_uri(ICoreWebView2NavigationStartingEventArgs* self,
                                           LPWSTR* out) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "get_Uri")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  // The out pointer is cleared as well, so that a client which frees it in spite of the error
  // passes null, which CoTaskMemFree ignores.
  if (args->unreadable) {
    *out = nullptr;
    return E_FAIL;
  }
  *out = co_string(args->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE starting_get_user(ICoreWebView2NavigationStartingEventArgs* self,
                                            BOOL* out) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "get_IsUserInitiated")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->user_initiated;
  return S_OK;
}
// TRUE just for the second NavigationStarting of a `redirect` command. That event carries the
// target's URL under the id of the first.
HRESULT STDMETHODCALLTYPE
starting_get_redirected(ICoreWebView2NavigationStartingEventArgs* self, BOOL* out) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "get_IsRedirected")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->is_redirected;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE starting_get_cancel(ICoreWebView2NavigationStartingEventArgs* self,
                                              BOOL* out) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "get_Cancel")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->cancel;
  return S_OK;
}
// The request takes effect once the event is over; setting it back to FALSE before then lets the
// navigation proceed.
HRESULT STDMETHODCALLTYPE starting_put_cancel(ICoreWebView2NavigationStartingEventArgs* self,
                                              BOOL value) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "put_Cancel", {value ? "1" : "0"})) return RPC_E_WRONG_THREAD;
  // Leaves cancel as it was, so the navigation goes on although the client asked to stop it. The
  // "verdict" line then says "proceeds".
  if (g_engine.fail_step == L"put_Cancel") return E_FAIL;
  args->cancel = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE starting_get_id(ICoreWebView2NavigationStartingEventArgs* self,
                                          UINT64* out) {
  K7M_STANDIN_ARGS(NavigationStartingArgs, self);
  if (!enter(args, "get_NavigationId")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->id;
  return S_OK;
}

// Methods not assigned here fall to finish_vtable. get_RequestHeaders is one: it sits in slot 6,
// answers E_NOTIMPL and leaves an "unimplemented" line with that number.
const void* navigation_starting_args_vtable() {
  static const auto table = [] {
    ICoreWebView2NavigationStartingEventArgsVtbl t{};
    t.get_Uri = &starting_get_uri;
    t.get_IsUserInitiated = &starting_get_user;
    t.get_IsRedirected = &starting_get_redirected;
    t.get_Cancel = &starting_get_cancel;
    t.put_Cancel = &starting_put_cancel;
    t.get_NavigationId = &starting_get_id;
    finish_vtable<kNavigationStartingArgsIndex, ICoreWebView2NavigationStartingEventArgs>(t);
    return t;
  }();
  return &table;
}

NavigationStartingArgs::NavigationStartingArgs(std::wstring u, UINT64 i, bool user, bool redirected)
    : Com("NavigationStartingArgs", &IID_ICoreWebView2NavigationStartingEventArgs,
          navigation_starting_args_vtable()),
      uri(std::move(u)),
      id(i),
      user_initiated(user ? TRUE : FALSE),
      is_redirected(redirected ? TRUE : FALSE) {}

// Served as the second version of the interface, which adds the answer's
// HTTP status.
struct NavigationCompletedArgs : Com<ICoreWebView2NavigationCompletedEventArgs2> {
  NavigationCompletedArgs(UINT64 i, bool ok, int error, int http);
  UINT64 id;
  BOOL success;
  // The engine's web error status, not an HTTP code. It is 0 for a load that reached its server,
  // even when the server answered with an error.
  int status;
  // Zero when there was no HTTP answer: network down, navigation cancelled or stopped, or a
  // document that is not from the web.
  int http_status;
};

HRESULT STDMETHODCALLTYPE
completed_get_success(ICoreWebView2NavigationCompletedEventArgs2* self, BOOL* out) {
  K7M_STANDIN_ARGS(NavigationCompletedArgs, self);
  if (!enter(args, "get_IsSuccess")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->success;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE completed_get_status(ICoreWebView2NavigationCompletedEventArgs2* self,
                                               COREWEBVIEW2_WEB_ERROR_STATUS* out) {
  K7M_STANDIN_ARGS(NavigationCompletedArgs, self);
  if (!enter(args, "get_WebErrorStatus")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(args->status);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE completed_get_id(ICoreWebView2NavigationCompletedEventArgs2* self,
                                           UINT64* out) {
  K7M_STANDIN_ARGS(NavigationCompletedArgs, self);
  if (!enter(args, "get_NavigationId")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->id;
  return S_OK;
}

// The event passes this object under the first version of the interface. The client reaches this
// method by querying for the second version, which returns the same pointer with a reference
// added.
HRESULT STDMETHODCALLTYPE completed_get_http(ICoreWebView2NavigationCompletedEventArgs2* self,
                                             int* out) {
  K7M_STANDIN_ARGS(NavigationCompletedArgs, self);
  if (!enter(args, "get_HttpStatusCode")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->http_status;
  return S_OK;
}

const void* navigation_completed_args_vtable() {
  static const auto table = [] {
    ICoreWebView2NavigationCompletedEventArgs2Vtbl t{};
    t.get_IsSuccess = &completed_get_success;
    t.get_WebErrorStatus = &completed_get_status;
    t.get_NavigationId = &completed_get_id;
    t.get_HttpStatusCode = &completed_get_http;
    finish_vtable<kNavigationCompletedArgsIndex, ICoreWebView2NavigationCompletedEventArgs2>(t);
    return t;
  }();
  return &table;
}

NavigationCompletedArgs::NavigationCompletedArgs(UINT64 i, bool ok, int error, int http)
    : Com("NavigationCompletedArgs", &IID_ICoreWebView2NavigationCompletedEventArgs2,
          navigation_completed_args_vtable()),
      id(i),
      success(ok ? TRUE : FALSE),
      status(error),
      http_status(http) {}

struct PermissionArgs : Com<ICoreWebView2PermissionRequestedEventArgs> {
  PermissionArgs(std::wstring u, int k, bool user);
  std::wstring uri;
  // Passed on as the number given in the command, without a check against the known kinds, so a
  // test can also send one the client does not know.
  int kind;
  BOOL user_initiated;
  // Remains at the default unless a handler calls put_State. The `permission` command reads it
  // after the event and reports it, so state=0 means that no handler decided.
  int state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

HRESULT STDMETHODCALLTYPE permission_get_uri(ICoreWebView2PermissionRequestedEventArgs* self,
                                             LPWSTR* out) {
  K7M_STANDIN_ARGS(PermissionArgs, self);
  if (!enter(args, "get_Uri")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = co_string(args->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE permission_get_kind(ICoreWebView2PermissionRequestedEventArgs* self,
                                              COREWEBVIEW2_PERMISSION_KIND* out) {
  K7M_STANDIN_ARGS(PermissionArgs, self);
  if (!enter(args, "get_PermissionKind")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_PERMISSION_KIND>(args->kind);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE permission_get_user(ICoreWebView2PermissionRequestedEventArgs* self,
                                              BOOL* out) {
  K7M_STANDIN_ARGS(PermissionArgs, self);
  if (!enter(args, "get_IsUserInitiated")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->user_initiated;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE permission_get_state(ICoreWebView2PermissionRequestedEventArgs* self,
                                               COREWEBVIEW2_PERMISSION_STATE* out) {
  K7M_STANDIN_ARGS(PermissionArgs, self);
  if (!enter(args, "get_State")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_PERMISSION_STATE>(args->state);
  return S_OK;
}
// Accepts 0 (default), 1 (allow) and 2 (deny). Anything outside that range gets E_INVALIDARG and
// leaves the earlier decision in place.
HRESULT STDMETHODCALLTYPE permission_put_state(ICoreWebView2PermissionRequestedEventArgs* self,
                                               COREWEBVIEW2_PERMISSION_STATE value) {
  K7M_STANDIN_ARGS(PermissionArgs, self);
  if (!enter(args, "put_State", {int_text(value)})) return RPC_E_WRONG_THREAD;
  if (value < COREWEBVIEW2_PERMISSION_STATE_DEFAULT || value > COREWEBVIEW2_PERMISSION_STATE_DENY)
    return E_INVALIDARG;
  args->state = static_cast<int>(value);
  return S_OK;
}

const void* permission_args_vtable() {
  static const auto table = [] {
    ICoreWebView2PermissionRequestedEventArgsVtbl t{};
    t.get_Uri = &permission_get_uri;
    t.get_PermissionKind = &permission_get_kind;
    t.get_IsUserInitiated = &permission_get_user;
    t.get_State = &permission_get_state;
    t.put_State = &permission_put_state;
    finish_vtable<kPermissionArgsIndex, ICoreWebView2PermissionRequestedEventArgs>(t);
    return t;
  }();
  return &table;
}

PermissionArgs::PermissionArgs(std::wstring u, int k, bool user)
    : Com("PermissionRequestedArgs", &IID_ICoreWebView2PermissionRequestedEventArgs, permission_args_vtable()),
      uri(std::move(u)),
      kind(k),
      user_initiated(user ? TRUE : FALSE) {}

// `handled` and `new_window` are independent answers, and the `newwindow` command reads both after
// the event. Together they decide what the page would get from window.open().
struct NewWindowArgs : Com<ICoreWebView2NewWindowRequestedEventArgs> {
  NewWindowArgs(std::wstring u, bool user);
  std::wstring uri;
  BOOL user_initiated;
  BOOL handled = FALSE;
  ICoreWebView2* new_window = nullptr;
};

HRESULT STDMETHODCALLTYPE new_window_get_uri(ICoreWebView2NewWindowRequestedEventArgs* self,
                                             LPWSTR* out) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "get_Uri")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = co_string(args->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_new_window(
    ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2* web_view) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "put_NewWindow", {hex(reinterpret_cast<std::uintptr_t>(web_view))})) {
    return RPC_E_WRONG_THREAD;
  }
  args->new_window = web_view;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_new_window(
    ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2** out) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "get_NewWindow")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->new_window;
  // By COM's rule an interface returned through an out parameter comes with a reference for the
  // caller. With no window set, the method returns S_OK and null.
  if (*out != nullptr) (*out)->lpVtbl->AddRef(*out);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE
new_window_put_handled(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL value) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "put_Handled", {value ? "1" : "0"})) return RPC_E_WRONG_THREAD;
  args->handled = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE
new_window_get_handled(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* out) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "get_Handled")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_user(ICoreWebView2NewWindowRequestedEventArgs* self,
                                              BOOL* out) {
  K7M_STANDIN_ARGS(NewWindowArgs, self);
  if (!enter(args, "get_IsUserInitiated")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = args->user_initiated;
  return S_OK;
}

const void* new_window_args_vtable() {
  static const auto table = [] {
    ICoreWebView2NewWindowRequestedEventArgsVtbl t{};
    t.get_Uri = &new_window_get_uri;
    t.put_NewWindow = &new_window_put_new_window;
    t.get_NewWindow = &new_window_get_new_window;
    t.put_Handled = &new_window_put_handled;
    t.get_Handled = &new_window_get_handled;
    t.get_IsUserInitiated = &new_window_get_user;
    finish_vtable<kNewWindowArgsIndex, ICoreWebView2NewWindowRequestedEventArgs>(t);
    return t;
  }();
  return &table;
}

NewWindowArgs::NewWindowArgs(std::wstring u, bool user)
    : Com("NewWindowRequestedArgs", &IID_ICoreWebView2NewWindowRequestedEventArgs, new_window_args_vtable()),
      uri(std::move(u)),
      user_initiated(user ? TRUE : FALSE) {}

struct ProcessFailedArgsObject : Com<ICoreWebView2ProcessFailedEventArgs> {
  explicit ProcessFailedArgsObject(int k);
  // The number from the `processfailed` command, unchecked. 0 has a consequence beyond the event:
  // run_command marks the whole engine as dead.
  int kind;
};

HRESULT STDMETHODCALLTYPE process_failed_get_kind(ICoreWebView2ProcessFailedEventArgs* self,
                                                  COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  K7M_STANDIN_ARGS(ProcessFailedArgsObject, self);
  if (!enter(args, "get_ProcessFailedKind")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(args->kind);
  return S_OK;
}

const void* process_failed_args_vtable() {
  static const auto table = [] {
    ICoreWebView2ProcessFailedEventArgsVtbl t{};
    t.get_ProcessFailedKind = &process_failed_get_kind;
    finish_vtable<kProcessFailedArgsIndex, ICoreWebView2ProcessFailedEventArgs>(t);
    return t;
  }();
  return &table;
}

ProcessFailedArgsObject::ProcessFailedArgsObject(int k)
    : Com("ProcessFailedArgs", &IID_ICoreWebView2ProcessFailedEventArgs, process_failed_args_vtable()),
      kind(k) {}

// ---- web view ----------------------------------------------------------------

struct WebView : Com<ICoreWebView2> {
  WebView();
  // Created by the first get_Settings and then shared, one reference per call. A web view of a
  // later generation starts without one and therefore with all settings back at their first
  // values.
  Settings* settings = nullptr;
};

// The same object as g_web_view_object, here with its full type so that events can pass its
// interface. Null from begin_generation until the controller's completion task has run.
WebView* g_web_view = nullptr;

// Whether `object`'s web view still works: not closed, not of an engine
// that has been replaced, not of one whose browser process failed.
bool usable(const Tracked* object, const char* method) {
  // Asked after enter, once the thread is known to be right. An object of generation 1 is turned
  // away as "after-close" as soon as generation 2 has begun, although the engine itself is open
  // again. The dead state concerns objects of the current generation.
  const std::string call = object->name + "." + method;
  if (g_engine.closed || object->generation != g_generation) {
    say("after-close", call);
    return false;
  }
  if (g_engine.dead) {
    say("dead-engine", call);
    return false;
  }
  return true;
}

// Opens a web view method: declares `view`, logs the call with the given fields, then checks the
// thread and the state of the engine. It contains complete statements, which is why its uses carry
// no semicolon. The fields are evaluated before any null check, so they must tolerate null, as
// utf8 does.
#define K7M_STANDIN_VIEW(self, method, ...)                           \
  auto* view = static_cast<WebView*>(owner_of(self));                 \
  if (!enter(view, method, {__VA_ARGS__})) return RPC_E_WRONG_THREAD; \
  if (!usable(view, method)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Compares the beginning of the string only, and by exact case. Everything else, about:blank
// included, counts as local: it loads with the network down and has no HTTP status.
bool is_web_url(const std::wstring& uri) {
  return uri.rfind(L"https://", 0) == 0 || uri.rfind(L"http://", 0) == 0;
}

// The title element's text of a document, as the engine would report it.
std::wstring title_of(const std::wstring& html) {
  const auto open = html.find(L"<title>");
  if (open == std::wstring::npos) return {};
  // 7 is the length of "<title>". In "<title>Hi</title>" the text starts at 7, the closing tag is
  // found at 9, and the 2 characters between them are the title. Only this exact lower-case form
  // without attributes is recognised; otherwise the title is empty.
  const auto start = open + 7;
  const auto close = html.find(L"</title>", start);
  if (close == std::wstring::npos) return {};
  return html.substr(start, close - start);
}

// The event has no arguments object, so handlers get null and read the title with
// get_DocumentTitle. The caller must have stored the new title before calling this.
int fire_title_changed() {
  return fire(g_engine.title_changed, g_web_view->get(), static_cast<IUnknown*>(nullptr));
}

// `status` and `http_status` are separate on purpose: a page answered with 404 is a failure with
// web error 0 and HTTP status 404. The caller passes a consistent set; nothing is derived here.
void fire_completed(UINT64 id, bool success, int status, int http_status = 0) {
  auto* args = new NavigationCompletedArgs(id, success, status, http_status);
  // The client owns no reference to the arguments, so this hold is what makes its getter calls
  // legitimate until the event is over. A client that wants to keep them longer has to add a
  // reference.
  Hold hold(args);
  say("event", "NavigationCompleted", int_text(static_cast<long long>(id)), success ? "1" : "0",
      int_text(status));
  // Handlers are declared with the first version of the arguments. The cast is valid because the
  // second version's vtable begins with all the methods of the first.
  const int listeners =
      fire(g_engine.navigation_completed, g_web_view->get(),
           reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(args->get()));
  if (listeners == 0) say("unobserved", "NavigationCompleted");
}

// NavigationStarting for one step; true when the client cancelled it.
bool fire_starting(const std::wstring& uri, UINT64 id, bool user, bool redirected,
                   bool unreadable = false) {
  auto* args = new NavigationStartingArgs(uri, id, user, redirected);
  args->unreadable = unreadable;
  Hold hold(args);
  say("event", "NavigationStarting", utf8(uri), int_text(static_cast<long long>(id)),
      user ? "user" : "script", redirected ? "redirected" : "");
  // Handlers run one after the other inside this call, so the decision is complete when it
  // returns. With no listener, cancel is still FALSE and the navigation proceeds.
  const int listeners = fire(g_engine.navigation_starting, g_web_view->get(), args->get());
  if (listeners == 0) say("unobserved", "NavigationStarting");
  say("verdict", "NavigationStarting", utf8(uri), args->cancel ? "cancelled" : "proceeds");
  return args->cancel != FALSE;
}

// Everything one navigation needs. It is copied into the posted tasks, because the caller's
// strings are gone by the time the document loads.
struct NavigationRequest {
  std::wstring uri;
  // Set for the `redirect` command: the load then ends at this address, after a second
  // NavigationStarting.
  std::optional<std::wstring> redirect_to;
  std::optional<std::wstring> html;  // NavigateToString
  bool user = false;
  bool unreadable = false;  // NavigationStarting cannot give the URL
};

// One top-level navigation as the engine runs it: NavigationStarting now
// (and again for a redirect step), the document and NavigationCompleted
// from a later turn of the loop. `finished` gets the fields of the result.
void navigate(NavigationRequest request, std::function<void(std::vector<std::string>)> finished) {
  // One id for the whole navigation, including its redirect, so that the client can match
  // NavigationCompleted with the starting events. Ids are handed out here, when the navigation
  // actually begins, and not when Navigate is called.
  const UINT64 id = g_engine.next_navigation++;
  if (fire_starting(request.uri, id, request.user, false, request.unreadable)) {
    // Posted even though the outcome is known, so that the completion does not arrive within the
    // NavigationStarting phase. `finished` is empty for navigations the client started itself,
    // hence the test before each use.
    post([id, finished] {
      fire_completed(id, false, 14);  // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
      if (finished) finished({"cancelled=1"});
    });
    return;
  }
  std::wstring uri = request.uri;
  if (request.redirect_to) {
    // The first step was allowed; the client is asked again about the target. Cancelling here ends
    // the navigation as a whole, and the fields tell a test which of the two steps was refused.
    if (fire_starting(*request.redirect_to, id, request.user, true)) {
      post([id, finished] {
        fire_completed(id, false, 14);
        if (finished) finished({"cancelled=0", "redirect-cancelled=1"});
      });
      return;
    }
    uri = *request.redirect_to;
  }
  post([id, uri, request, finished] {
    // Stop stores the next free id. If navigation 4 is waiting here and Stop sets the limit to 5,
    // then 4 < 5 ends it as cancelled, while the next navigation gets id 5 and is not affected.
    if (id < g_engine.stopped_below) {
      fire_completed(id, false, 14);  // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
      if (finished) finished({"cancelled=0", "stopped=1"});
      return;
    }
    const bool web = is_web_url(uri);
    // The network matters to web addresses only. NavigateToString loads about:blank and therefore
    // succeeds with the network down, which lets the client show a page of its own about the
    // failure.
    const bool reachable = !web || g_engine.network_error == 0;
    // A server's error answer: the engine's error page, the status with it.
    const int http = web && reachable ? g_engine.http_status : 0;
    // Source and the "document" line change before the completion is fired, so a handler reading
    // get_Source sees the new address. An unreachable server leaves the old source; an HTTP error
    // does not, since its answer is a document too.
    if (reachable) {
      g_engine.source = uri;
      say("document", utf8(uri),
          int_text(static_cast<long long>(g_engine.document_scripts.size())));
    }
    // Three cases for a web address. Network down with status 9: failure, error 9, HTTP 0. HTTP
    // setting 404: failure, error 0, HTTP 404. Setting 0: success, error 0, HTTP 200. An address
    // that is not from the web succeeds with HTTP 0.
    fire_completed(id, reachable && http < 400, reachable ? 0 : g_engine.network_error,
                   http != 0 ? http : (reachable && web ? 200 : 0));
    // Only text given to NavigateToString has a title to find; a load by URL leaves the previous
    // one. The event is fired on a real change alone, so two documents with the same title cause
    // one event.
    if (reachable && request.html) {
      const std::wstring title = title_of(*request.html);
      if (title != g_engine.title) {
        g_engine.title = title;
        say("event", "DocumentTitleChanged", utf8(title));
        fire_title_changed();
      }
    }
    // Last, because it writes the "done" line and starts the next command. A test that has seen
    // "done" can rely on every event of this navigation being in the log before it.
    if (finished) {
      std::vector<std::string> fields{"cancelled=0"};
      if (request.redirect_to) fields.push_back("redirect-cancelled=0");
      fields.push_back(reachable ? "loaded=1" : "loaded=0");
      finished(fields);
    }
  });
}

// The timer repeats every 50 ms until Close or a new generation stops it. Commands written to the
// file earlier simply wait there for the first tick.
void start_command_timer() {
  if (g_engine.navigated) return;
  g_engine.navigated = true;
  ::SetTimer(g_pump, kCommandTimer, 50, nullptr);
}

HRESULT STDMETHODCALLTYPE view_get_settings(ICoreWebView2* self,
                                            ICoreWebView2Settings** out) {
  K7M_STANDIN_VIEW(self, "get_Settings")
  if (out == nullptr) return E_POINTER;
  if (view->settings == nullptr) view->settings = new Settings();
  *out = view->settings->share();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_get_source(ICoreWebView2* self, LPWSTR* out) {
  K7M_STANDIN_VIEW(self, "get_Source")
  if (out == nullptr) return E_POINTER;
  *out = co_string(g_engine.source);
  return S_OK;
}

// Checks no more than that the text contains a colon, which a URL with a scheme has. A refused URL
// starts neither a navigation nor the command timer.
HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2* self, LPCWSTR uri) {
  K7M_STANDIN_VIEW(self, "Navigate", utf8(uri))
  if (uri == nullptr || std::wcschr(uri, L':') == nullptr) return E_INVALIDARG;
  NavigationRequest request;
  request.uri = uri;
  // Even NavigationStarting is left to the message loop, so no handler is called before Navigate
  // has returned. The request is copied into the task because `uri` is the client's buffer.
  post([request] { navigate(request, nullptr); });
  start_command_timer();
  return S_OK;
}

// Navigations under way end without loading (OPERATION_CANCELED).
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#stop
HRESULT STDMETHODCALLTYPE view_stop(ICoreWebView2* self) {
  // Does not fire anything itself. It raises the limit that a waiting load compares its id with,
  // and the cancelled completion then comes from that load's own task.
  K7M_STANDIN_VIEW(self, "Stop")
  g_engine.stopped_below = g_engine.next_navigation;
  return S_OK;
}

// An empty string is a valid document; null is refused, after the call has been logged.
HRESULT STDMETHODCALLTYPE view_navigate_to_string(ICoreWebView2* self, LPCWSTR html) {
  K7M_STANDIN_VIEW(self, "NavigateToString", utf8(html))
  if (html == nullptr) return E_INVALIDARG;
  NavigationRequest request;
  // The address the navigation reports in its events, and what get_Source returns once the
  // document has loaded.
  request.uri = L"about:blank";
  request.html = std::wstring(html);
  post([request] { navigate(request, nullptr); });
  start_command_timer();
  return S_OK;
}

// Generates the add_ and remove_ pair of one event. Adding requires a working web view, but
// removing checks only the thread: a client may still unregister after Close or after its browser
// process failed, and a handler still registered on a dead engine is properly released that way.
#define K7M_STANDIN_EVENT(name, list, Handler)                                             \
  HRESULT STDMETHODCALLTYPE view_add_##name(ICoreWebView2* self, Handler* handler,    \
                                            EventRegistrationToken* token) {          \
    K7M_STANDIN_VIEW(self, "add_" #name)                                                   \
    return add_handler(g_engine.list, handler, token);                                     \
  }                                                                                        \
  HRESULT STDMETHODCALLTYPE view_remove_##name(ICoreWebView2* self,                   \
                                               EventRegistrationToken token) {        \
    auto* view = static_cast<WebView*>(owner_of(self));                                    \
    if (!enter(view, "remove_" #name, {int_text(token.value)})) return RPC_E_WRONG_THREAD; \
    return remove_handler(g_engine.list, token);                                           \
  }

// The first argument becomes part of the method names entered in the vtable and written to the
// log, the second is the list in Engine. A list that does not fit the Handler type fails to
// compile, since add_handler deduces one type from both.
K7M_STANDIN_EVENT(NavigationStarting, navigation_starting,
                  ICoreWebView2NavigationStartingEventHandler)
K7M_STANDIN_EVENT(NavigationCompleted, navigation_completed,
                  ICoreWebView2NavigationCompletedEventHandler)
K7M_STANDIN_EVENT(PermissionRequested, permission_requested,
                  ICoreWebView2PermissionRequestedEventHandler)
K7M_STANDIN_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
K7M_STANDIN_EVENT(NewWindowRequested, new_window_requested,
                  ICoreWebView2NewWindowRequestedEventHandler)
K7M_STANDIN_EVENT(DocumentTitleChanged, title_changed,
                  ICoreWebView2DocumentTitleChangedEventHandler)

HRESULT STDMETHODCALLTYPE
view_add_script(ICoreWebView2* self, LPCWSTR script,
                ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  K7M_STANDIN_VIEW(self, "AddScriptToExecuteOnDocumentCreated", utf8(script))
  if (script == nullptr) return E_INVALIDARG;
  // The id is fixed during the call, so ids follow the order of the calls although the client
  // learns its id later. The script counts from the next document that loads.
  const int id = g_engine.next_script++;
  g_engine.document_scripts.emplace_back(id, script);
  if (handler != nullptr) {
    // Keeps the handler alive until the posted task has called it; the task gives the reference
    // back. The other asynchronous methods do the same.
    handler->lpVtbl->AddRef(handler);
    post([handler, id] {
      const std::wstring text = std::to_wstring(id);
      say("complete", "AddScriptToExecuteOnDocumentCreated", int_text(id));
      handler->lpVtbl->Invoke(handler, S_OK, text.c_str());
      handler->lpVtbl->Release(handler);
    });
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_remove_script(ICoreWebView2* self, LPCWSTR id) {
  K7M_STANDIN_VIEW(self, "RemoveScriptToExecuteOnDocumentCreated", utf8(id))
  if (id == nullptr) return E_INVALIDARG;
  // The client passes the id as the text it got from the completion, so the numbers are compared
  // as text. An unknown id removes nothing and still gives S_OK.
  std::erase_if(g_engine.document_scripts,
                [id](const auto& script) { return std::to_wstring(script.first) == id; });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE
view_execute_script(ICoreWebView2* self, LPCWSTR script,
                    ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  K7M_STANDIN_VIEW(self, "ExecuteScript", utf8(script))
  if (script == nullptr) return E_INVALIDARG;
  if (handler != nullptr) {
    handler->lpVtbl->AddRef(handler);
    // The script is logged but not run. Each call completes with S_OK and the JSON text null, so a
    // client must not depend on a result here.
    post([handler] {
      say("complete", "ExecuteScript");
      handler->lpVtbl->Invoke(handler, S_OK, L"null");
      handler->lpVtbl->Release(handler);
    });
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE view_get_title(ICoreWebView2* self, LPWSTR* out) {
  K7M_STANDIN_VIEW(self, "get_DocumentTitle")
  if (out == nullptr) return E_POINTER;
  *out = co_string(g_engine.title);
  return S_OK;
}

// Answers for the newer interfaces too (below, with the profile).
HRESULT STDMETHODCALLTYPE view_query(ICoreWebView2* self, REFIID riid, void** out);

// The table is keyed by the names in WebView2.h, so the order of the assignments is free, apart
// from QueryInterface at the end.
const void* web_view_vtable() {
  static const auto table = [] {
    ICoreWebView2Vtbl t{};
    t.get_Settings = &view_get_settings;
    t.get_Source = &view_get_source;
    t.Navigate = &view_navigate;
    t.NavigateToString = &view_navigate_to_string;
    t.Stop = &view_stop;
    t.add_NavigationStarting = &view_add_NavigationStarting;
    t.remove_NavigationStarting = &view_remove_NavigationStarting;
    t.add_NavigationCompleted = &view_add_NavigationCompleted;
    t.remove_NavigationCompleted = &view_remove_NavigationCompleted;
    t.add_PermissionRequested = &view_add_PermissionRequested;
    t.remove_PermissionRequested = &view_remove_PermissionRequested;
    t.add_ProcessFailed = &view_add_ProcessFailed;
    t.remove_ProcessFailed = &view_remove_ProcessFailed;
    t.AddScriptToExecuteOnDocumentCreated = &view_add_script;
    t.RemoveScriptToExecuteOnDocumentCreated = &view_remove_script;
    t.ExecuteScript = &view_execute_script;
    t.add_NewWindowRequested = &view_add_NewWindowRequested;
    t.remove_NewWindowRequested = &view_remove_NewWindowRequested;
    t.add_DocumentTitleChanged = &view_add_DocumentTitleChanged;
    t.remove_DocumentTitleChanged = &view_remove_DocumentTitleChanged;
    t.get_DocumentTitle = &view_get_title;
    finish_vtable<kWebViewIndex, ICoreWebView2>(t);
    // After finish_vtable, which has just put the general QueryInterface there. Placed before it,
    // this line would be undone and the client could not get from the web view to the profile.
    t.QueryInterface = &view_query;
    return t;
  }();
  return &table;
}

WebView::WebView() : Com("WebView", &IID_ICoreWebView2, web_view_vtable()) {}

// ---- the profile: the answers of the engine's own permission prompt -----
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2profile4

struct SavedAnswer {
  int kind;
  std::wstring origin;
  int state;  // COREWEBVIEW2_PERMISSION_STATE: 1 allow, 2 deny
};
// Belongs to the profile and is therefore not cleared by a new generation. Both writers erase a
// matching entry before adding one, so there is at most one per kind and origin, and a changed
// answer moves to the end.
std::vector<SavedAnswer> g_answers;

// Holds its own copy of the answer, so a list the client has already received does not change when
// an answer does.
struct PermissionSetting : Com<ICoreWebView2PermissionSetting> {
  explicit PermissionSetting(SavedAnswer a);
  SavedAnswer answer;
};

HRESULT STDMETHODCALLTYPE setting_get_kind(ICoreWebView2PermissionSetting* self,
                                           COREWEBVIEW2_PERMISSION_KIND* out) {
  auto* setting = static_cast<PermissionSetting*>(owner_of(self));
  if (!enter(setting, "get_PermissionKind")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_PERMISSION_KIND>(setting->answer.kind);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE setting_get_origin(ICoreWebView2PermissionSetting* self, LPWSTR* out) {
  auto* setting = static_cast<PermissionSetting*>(owner_of(self));
  if (!enter(setting, "get_PermissionOrigin")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = co_string(setting->answer.origin);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE setting_get_state(ICoreWebView2PermissionSetting* self,
                                            COREWEBVIEW2_PERMISSION_STATE* out) {
  auto* setting = static_cast<PermissionSetting*>(owner_of(self));
  if (!enter(setting, "get_PermissionState")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<COREWEBVIEW2_PERMISSION_STATE>(setting->answer.state);
  return S_OK;
}
const void* setting_vtable() {
  static const auto table = [] {
    ICoreWebView2PermissionSettingVtbl t{};
    t.get_PermissionKind = &setting_get_kind;
    t.get_PermissionOrigin = &setting_get_origin;
    t.get_PermissionState = &setting_get_state;
    finish_vtable<kPermissionSettingIndex, ICoreWebView2PermissionSetting>(t);
    return t;
  }();
  return &table;
}
PermissionSetting::PermissionSetting(SavedAnswer a)
    : Com("PermissionSetting", &IID_ICoreWebView2PermissionSetting, setting_vtable()),
      answer(std::move(a)) {}

// The list as it stood when the request was completed. The items are created with it but carry no
// client references until they are fetched.
struct PermissionSettings : Com<ICoreWebView2PermissionSettingCollectionView> {
  PermissionSettings();
  std::vector<PermissionSetting*> items;
};
HRESULT STDMETHODCALLTYPE settings_view_count(ICoreWebView2PermissionSettingCollectionView* self,
                                              UINT32* out) {
  auto* view = static_cast<PermissionSettings*>(owner_of(self));
  if (!enter(view, "get_Count")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = static_cast<UINT32>(view->items.size());
  return S_OK;
}
HRESULT STDMETHODCALLTYPE settings_view_at(ICoreWebView2PermissionSettingCollectionView* self,
                                           UINT32 index, ICoreWebView2PermissionSetting** out) {
  auto* view = static_cast<PermissionSettings*>(owner_of(self));
  if (!enter(view, "GetValueAtIndex", {int_text(index)})) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  // With two items, indexes 0 and 1 are valid and 2 is refused. The out pointer is left untouched
  // in that case.
  if (index >= view->items.size()) return E_INVALIDARG;
  *out = view->items[index]->share();
  return S_OK;
}
const void* settings_view_vtable() {
  static const auto table = [] {
    ICoreWebView2PermissionSettingCollectionViewVtbl t{};
    t.get_Count = &settings_view_count;
    t.GetValueAtIndex = &settings_view_at;
    finish_vtable<kPermissionSettingsIndex, ICoreWebView2PermissionSettingCollectionView>(t);
    return t;
  }();
  return &table;
}
PermissionSettings::PermissionSettings()
    : Com("PermissionSettings", &IID_ICoreWebView2PermissionSettingCollectionView,
          settings_view_vtable()) {}

struct Profile4 : Com<ICoreWebView2Profile4> {
  Profile4();
};
HRESULT STDMETHODCALLTYPE profile_list_answers(
    ICoreWebView2Profile4* self, ICoreWebView2GetNonDefaultPermissionSettingsCompletedHandler* handler) {
  auto* profile = static_cast<Profile4*>(owner_of(self));
  if (!enter(profile, "GetNonDefaultPermissionSettings")) return RPC_E_WRONG_THREAD;
  if (handler == nullptr) return E_POINTER;
  handler->lpVtbl->AddRef(handler);
  // The answers are read when the task runs, not when the method is called. A SetPermissionState
  // made right after the request is therefore already included in what the handler gets.
  post([handler] {
    auto* view = new PermissionSettings();
    for (const SavedAnswer& answer : g_answers) view->items.push_back(new PermissionSetting(answer));
    // Covers the call into the handler. To use the list after that, the client needs a reference
    // of its own, on the list or on each item it fetches.
    Hold hold(view);
    say("complete", "GetNonDefaultPermissionSettings", int_text(static_cast<long>(view->items.size())));
    handler->lpVtbl->Invoke(handler, S_OK, view->get());
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
// The change is made at once and only the notice of it is posted. A null origin is refused before
// anything changes, and the handler may be null when the client does not care about completion.
HRESULT STDMETHODCALLTYPE profile_set_answer(ICoreWebView2Profile4* self,
                                             COREWEBVIEW2_PERMISSION_KIND kind, LPCWSTR origin,
                                             COREWEBVIEW2_PERMISSION_STATE state,
                                             ICoreWebView2SetPermissionStateCompletedHandler* handler) {
  auto* profile = static_cast<Profile4*>(owner_of(self));
  if (!enter(profile, "SetPermissionState",
             {int_text(kind), origin != nullptr ? utf8(origin) : "", int_text(state)})) {
    return RPC_E_WRONG_THREAD;
  }
  if (origin == nullptr) return E_INVALIDARG;
  // Erasing first makes this a replacement, and the default state a removal: after allow (1) and
  // then default (0) for the same kind and origin, no entry is left and the list no longer
  // mentions it.
  std::erase_if(g_answers, [&](const SavedAnswer& a) { return a.kind == kind && a.origin == origin; });
  if (state != COREWEBVIEW2_PERMISSION_STATE_DEFAULT) g_answers.push_back({kind, origin, state});
  if (handler != nullptr) {
    handler->lpVtbl->AddRef(handler);
    post([handler] {
      handler->lpVtbl->Invoke(handler, S_OK);
      handler->lpVtbl->Release(handler);
    });
  }
  return S_OK;
}
const void* profile4_vtable() {
  static const auto table = [] {
    ICoreWebView2Profile4Vtbl t{};
    t.GetNonDefaultPermissionSettings = &profile_list_answers;
    t.SetPermissionState = &profile_set_answer;
    finish_vtable<kProfile4Index, ICoreWebView2Profile4>(t);
    return t;
  }();
  return &table;
}
Profile4::Profile4() : Com("Profile4", &IID_ICoreWebView2Profile4, profile4_vtable()) {}

// One object for the whole process, made on first use. Its references therefore add up over all
// generations, and its methods do not ask usable.
Profile4* profile4() {
  static Profile4* const object = new Profile4();
  return object;
}

struct Profile : Com<ICoreWebView2Profile> {
  Profile();
};
// Answers the newer interface with a separate object instead of this one, with its own name and
// count in the log. Any other request goes to the general query, which also deals with a null out
// pointer.
HRESULT STDMETHODCALLTYPE profile_query(ICoreWebView2Profile* self, REFIID riid, void** out) {
  if (out != nullptr && riid == IID_ICoreWebView2Profile4) {
    say(owner_of(self)->name + ".QueryInterface", "ICoreWebView2Profile4");
    *out = profile4()->share();
    return S_OK;
  }
  return query_interface<ICoreWebView2Profile>(self, riid, out);
}
const void* profile_vtable() {
  static const auto table = [] {
    ICoreWebView2ProfileVtbl t{};
    finish_vtable<kProfileIndex, ICoreWebView2Profile>(t);
    // After finish_vtable for the same reason as in web_view_vtable. The profile serves nothing
    // beyond its IUnknown methods; the client uses it as the way to Profile4.
    t.QueryInterface = &profile_query;
    return t;
  }();
  return &table;
}
Profile::Profile() : Com("Profile", &IID_ICoreWebView2Profile, profile_vtable()) {}

struct WebView13 : Com<ICoreWebView2_13> {
  WebView13();
};
// Every call returns the same profile with one more reference, whichever generation the web view
// belongs to.
HRESULT STDMETHODCALLTYPE view13_get_profile(ICoreWebView2_13* self, ICoreWebView2Profile** out) {
  auto* view = static_cast<WebView13*>(owner_of(self));
  if (!enter(view, "get_Profile")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  static Profile* const profile = new Profile();
  *out = profile->share();
  return S_OK;
}
const void* web_view13_vtable() {
  static const auto table = [] {
    ICoreWebView2_13Vtbl t{};
    t.get_Profile = &view13_get_profile;
    finish_vtable<kWebView13Index, ICoreWebView2_13>(t);
    return t;
  }();
  return &table;
}
WebView13::WebView13() : Com("WebView13", &IID_ICoreWebView2_13, web_view13_vtable()) {}

// The newer interface of the web view, as a QueryInterface of it gives it.
HRESULT STDMETHODCALLTYPE view_query(ICoreWebView2* self, REFIID riid, void** out) {
  // Served by a separate object with a count of its own, so a reference obtained here keeps
  // nothing of the WebView object in the log: the two have to be released independently.
  if (out != nullptr && riid == IID_ICoreWebView2_13) {
    say(owner_of(self)->name + ".QueryInterface", "ICoreWebView2_13");
    // Made at the first request and reused for web views of later generations.
    static WebView13* const view13 = new WebView13();
    *out = view13->share();
    return S_OK;
  }
  return query_interface<ICoreWebView2>(self, riid, out);
}

// ---- controller ----------------------------------------------------------

struct Controller : Com<ICoreWebView2Controller> {
  Controller();
  // Remembered and returned, without effect on any window. The same goes for the bounds; tests
  // look at the logged put_ calls.
  BOOL visible = TRUE;
  RECT bounds{};
};

// The counterpart of K7M_STANDIN_VIEW for the controller's methods. Close does without it, because
// closing must succeed on a dead engine and a second time.
#define K7M_STANDIN_CONTROLLER(self, method, ...)                           \
  auto* controller = static_cast<Controller*>(owner_of(self));              \
  if (!enter(controller, method, {__VA_ARGS__})) return RPC_E_WRONG_THREAD; \
  if (!usable(controller, method)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller* self, BOOL* out) {
  K7M_STANDIN_CONTROLLER(self, "get_IsVisible")
  if (out == nullptr) return E_POINTER;
  *out = controller->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller* self, BOOL value) {
  K7M_STANDIN_CONTROLLER(self, "put_IsVisible", value ? "1" : "0")
  controller->visible = value;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller* self, RECT* out) {
  K7M_STANDIN_CONTROLLER(self, "get_Bounds")
  if (out == nullptr) return E_POINTER;
  *out = controller->bounds;
  return S_OK;
}
// Left, top, right, bottom, so a view of 800 by 600 at the origin is logged as 0,0,800,600. The
// commas keep it within one log field.
std::string rect_text(const RECT& r) {
  return int_text(r.left) + "," + int_text(r.top) + "," + int_text(r.right) + "," +
         int_text(r.bottom);
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller* self, RECT value) {
  K7M_STANDIN_CONTROLLER(self, "put_Bounds", rect_text(value))
  controller->bounds = value;
  return S_OK;
}
// Logs the reason and succeeds; no focus is moved.
HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller* self,
                                                COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  K7M_STANDIN_CONTROLLER(self, "MoveFocus", int_text(reason))
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_notify_moved(ICoreWebView2Controller* self) {
  K7M_STANDIN_CONTROLLER(self, "NotifyParentWindowPositionChanged")
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller* self) {
  auto* controller = static_cast<Controller*>(owner_of(self));
  if (!enter(controller, "Close")) return RPC_E_WRONG_THREAD;
  // A second Close is harmless. The generation check matters when the client closes a controller
  // left from a failed engine after the new one has started: without it, that call would close the
  // new web view.
  if (g_engine.closed || controller->generation != g_generation) return S_OK;
  // Set before the handlers are released, since their Release runs client code that may call back.
  // From here on such calls are turned away by usable.
  g_engine.closed = true;
  g_closed = true;
  ::KillTimer(g_pump, kCommandTimer);
  // The engine lets go of every handler when the web view closes.
  release_handlers("NavigationStarting", g_engine.navigation_starting);
  // Each list is released under its event's name, so the log tells which handler went when.
  release_handlers("NavigationCompleted", g_engine.navigation_completed);
  release_handlers("PermissionRequested", g_engine.permission_requested);
  release_handlers("ProcessFailed", g_engine.process_failed);
  release_handlers("NewWindowRequested", g_engine.new_window_requested);
  release_handlers("DocumentTitleChanged", g_engine.title_changed);
  // What the program still holds now; it should let go of all of it
  // before the process ends ("exit" and "outstanding" lines).
  long held = 0;
  // Counted after the handlers are gone, so references that they held and gave up on destruction
  // are no longer included.
  for (Tracked* object : g_objects) {
    if (object->refs > 0) {
      held += object->refs;
      say("held-at-close", object->name, int_text(object->refs));
    }
  }
  say("closed", int_text(held));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controller_get_web_view(ICoreWebView2Controller* self,
                                                  ICoreWebView2** out) {
  K7M_STANDIN_CONTROLLER(self, "get_CoreWebView2")
  if (out == nullptr) return E_POINTER;
  *out = g_web_view->share();
  return S_OK;
}

const void* controller_vtable() {
  static const auto table = [] {
    ICoreWebView2ControllerVtbl t{};
    t.get_IsVisible = &controller_get_visible;
    t.put_IsVisible = &controller_put_visible;
    t.get_Bounds = &controller_get_bounds;
    t.put_Bounds = &controller_put_bounds;
    t.MoveFocus = &controller_move_focus;
    t.NotifyParentWindowPositionChanged = &controller_notify_moved;
    t.Close = &controller_close;
    t.get_CoreWebView2 = &controller_get_web_view;
    finish_vtable<kControllerIndex, ICoreWebView2Controller>(t);
    return t;
  }();
  return &table;
}

Controller::Controller() : Com("Controller", &IID_ICoreWebView2Controller, controller_vtable()) {}

// ---- environment -----------------------------------------------------------

struct Environment : Com<ICoreWebView2Environment> {
  Environment();
  // Per environment, so the next one can create a controller again. It is set after the arguments
  // have been checked: a refused call does not use up the one chance, while a creation that later
  // fails does.
  bool controller_made = false;
};

HRESULT STDMETHODCALLTYPE environment_create_controller(
    ICoreWebView2Environment* self, HWND parent,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  auto* environment = static_cast<Environment*>(owner_of(self));
  if (!enter(environment, "CreateCoreWebView2Controller",
             {hex(reinterpret_cast<std::uintptr_t>(parent))})) {
    return RPC_E_WRONG_THREAD;
  }
  if (handler == nullptr) return E_POINTER;
  if (environment->controller_made) {
    // One web view per run is all the tests need; a second one would share
    // the first one's state.
    say("unimplemented", "a second controller");
    return E_NOTIMPL;
  }
  // The window must exist at the time of the call. It is checked here and not again when the
  // controller is made.
  if (parent == nullptr || !::IsWindow(parent)) return E_INVALIDARG;
  environment->controller_made = true;
  handler->lpVtbl->AddRef(handler);
  // The web view and controller come into being in the task, not in the call. Until then
  // g_web_view is null.
  post([handler] {
    HRESULT result = S_OK;
    Controller* controller = nullptr;
    if (g_engine.fail_step == L"controller") {
      result = E_FAIL;
    } else {
      // Made before the handler is called, because the client will normally ask the controller for
      // its web view from within that handler, and get_CoreWebView2 hands out g_web_view.
      g_web_view = new WebView();
      g_web_view_object = g_web_view;
      controller = new Controller();
    }
    say("complete", "CreateCoreWebView2Controller", hex(static_cast<std::uint32_t>(result)));
    if (controller != nullptr) {
      // The controller starts with no client reference. The client has to add one during the call
      // if it wants to keep it; the hold makes its calls up to that point legitimate.
      Hold hold(controller);
      handler->lpVtbl->Invoke(handler, result, controller->get());
    } else {
      handler->lpVtbl->Invoke(handler, result, nullptr);
    }
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_get_version(ICoreWebView2Environment* self,
                                                  LPWSTR* out) {
  auto* environment = static_cast<Environment*>(owner_of(self));
  if (!enter(environment, "get_BrowserVersionString")) return RPC_E_WRONG_THREAD;
  if (out == nullptr) return E_POINTER;
  *out = co_string(L"0.0.0.0 K7M stand-in");
  return S_OK;
}

const void* environment_vtable() {
  static const auto table = [] {
    ICoreWebView2EnvironmentVtbl t{};
    t.CreateCoreWebView2Controller = &environment_create_controller;
    t.get_BrowserVersionString = &environment_get_version;
    finish_vtable<kEnvironmentIndex, ICoreWebView2Environment>(t);
    return t;
  }();
  return &table;
}

Environment::Environment() : Com("Environment", &IID_ICoreWebView2Environment, environment_vtable()) {}

// ---- commands --------------------------------------------------------------

struct Command {
  // Chosen by the test and repeated on the "command" and "done" lines, which is how an answer is
  // matched with its question.
  std::string id;
  std::string verb;
  // The remainder of the line as written. `title` uses it whole, so its spaces survive; the other
  // verbs take it apart word by word.
  std::string rest;
};

// Filled by poll_commands and emptied one at a time by run_next_command. It outlives a generation,
// so commands queued when an engine fails are not lost.
std::deque<Command> g_commands;
// True from the start of a command until its finish_command. A navigation spans several turns of
// the loop, and this keeps the ticks in between from starting the next command.
bool g_command_running = false;
// The number of bytes read from the command file so far. The file must only be appended to:
// rewriting it from the start would make new commands fall before this position and go unread.
LONGLONG g_command_offset = 0;
// The end of what was read, when it stops in the middle of a line. If one tick reads "3 sy" and
// the next "nc" with a newline, they are joined here to one command.
std::string g_command_partial;

void run_next_command();

// Writes the answer and hands over to the next command. The fields come as a vector, which compose
// cannot take, so they are added by hand after its newline has been removed.
void finish_command(const std::string& id, const std::vector<std::string>& fields) {
  std::string line = compose("done", {id});
  line.pop_back();  // the newline
  for (const auto& field : fields) line += "\t" + escape(field);
  line += "\n";
  {
    std::lock_guard lock(g_log_mutex);
    write_line(line);
  }
  // Cleared before the next command is started, which would otherwise see one still running and
  // wait. Commands that finish at once therefore run nested, one inside the other's finish, until
  // the queue is empty or one has to wait for the loop.
  g_command_running = false;
  run_next_command();
}

// The first word of `text`, removed from it.
std::string take_word(std::string& text) {
  // Leading spaces are skipped and one space after the word goes with it: "  a b c" yields "a" and
  // leaves "b c". Only the space separates. Text without a word gives an empty result and becomes
  // empty, which ends the loops that call this.
  const auto start = text.find_first_not_of(' ');
  if (start == std::string::npos) {
    text.clear();
    return {};
  }
  const auto end = text.find(' ', start);
  std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  text = end == std::string::npos ? std::string() : text.substr(end + 1);
  return word;
}

// Accepts a decimal number that fills the whole text, so "12" passes while "12x" and an empty word
// do not. On failure `out` keeps its value, and callers use that to leave their default in place.
bool parse_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  out = static_cast<int>(value);
  return true;
}

// Every path has to lead to exactly one call of `done`, directly or through navigate. A path
// without it would leave g_command_running set, and no further command would ever run.
void run_command(const Command& command) {
  const std::string& id = command.id;
  std::string rest = command.rest;
  say("command", id, command.verb, command.rest);
  // Holds its own copy of the id, because navigate keeps this function until a later turn of the
  // loop, when the command itself no longer exists.
  auto done = [id](std::vector<std::string> fields) { finish_command(id, fields); };
  // After Close there is no web view to act on, so every verb, `sync` included, is answered with
  // an error. Commands still queued are answered the same way and are not left hanging.
  if (g_engine.closed) return done({"error=closed"});

  if (command.verb == "sync") return done({});
  if (command.verb == "title") {
    // Takes the rest of the line with its spaces. Unlike a document loaded with NavigateToString,
    // this fires the event even when the title stays the same.
    g_engine.title = wide(command.rest);
    say("event", "DocumentTitleChanged", command.rest);
    const int listeners = fire_title_changed();
    return done({"listeners=" + int_text(listeners)});
  }
  if (command.verb == "navigate" || command.verb == "redirect") {
    NavigationRequest request;
    request.uri = wide(take_word(rest));
    if (command.verb == "redirect") request.redirect_to = wide(take_word(rest));
    // The options may come in either order, and words other than these two are ignored.
    for (std::string word = take_word(rest); !word.empty(); word = take_word(rest)) {
      if (word == "user") request.user = true;
      if (word == "unreadable") request.unreadable = true;
    }
    if (request.uri.empty()) return done({"error=no url"});
    // `done` is called when the navigation has completed, so the next command starts after its
    // last event.
    return navigate(request, done);
  }
  if (command.verb == "permission") {
    int kind = 0;
    if (!parse_int(take_word(rest), kind)) return done({"error=bad kind"});
    const std::wstring uri = wide(take_word(rest));
    // The arguments are taken in the order written: kind, URL, then an optional "user". A missing
    // URL gives an empty one, which the client gets to see in the event.
    auto* args = new PermissionArgs(uri, kind, take_word(rest) == "user");
    Hold hold(args);
    say("event", "PermissionRequested", int_text(kind), utf8(uri));
    const int listeners = fire(g_engine.permission_requested, g_web_view->get(), args->get());
    return done({"state=" + int_text(args->state), "listeners=" + int_text(listeners)});
  }
  if (command.verb == "answer") {
    int kind = 0;
    if (!parse_int(take_word(rest), kind)) return done({"error=bad kind"});
    const std::wstring origin = wide(take_word(rest));
    const std::string answer = take_word(rest);
    // Both the origin and one of the two words are required, and nothing has been changed yet when
    // this refuses. No event is fired: the client learns of the new answer by asking the profile
    // for its list.
    if (origin.empty() || (answer != "allow" && answer != "deny")) return done({"error=bad answer"});
    std::erase_if(g_answers, [&](const SavedAnswer& a) { return a.kind == kind && a.origin == origin; });
    g_answers.push_back({kind, origin, answer == "allow" ? 1 : 2});
    return done({});
  }
  if (command.verb == "answers") {
    std::vector<std::string> fields;
    for (const SavedAnswer& a : g_answers) {
      fields.push_back(int_text(a.kind) + " " + utf8(a.origin) + " " + int_text(a.state));
    }
    return done(fields);
  }
  if (command.verb == "newwindow") {
    const std::wstring uri = wide(take_word(rest));
    const bool user = take_word(rest) == "user";
    auto* args = new NewWindowArgs(uri, user);
    Hold hold(args);
    say("event", "NewWindowRequested", utf8(uri), user ? "user" : "nouser");
    // `handled` and `new_window` are final when this returns, and everything below is derived from
    // them. A client window takes precedence over `handled` in what the page sees.
    const int listeners = fire(g_engine.new_window_requested, g_web_view->get(), args->get());
    // Neither handled nor given a window: the engine would open a pop-up
    // of its own.
    if (!args->handled && args->new_window == nullptr) say("engine-popup", utf8(uri));
    // What window.open() gives the page: a window the client supplied, the
    // engine's own pop-up, or, handled without a window, "a testing window
    // object" where "no window loads" (never null).
    // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2newwindowrequestedeventargs#put_handled
    const char* page_sees = args->new_window != nullptr ? "client-window"
                            : args->handled             ? "testing-window"
                                                        : "popup";
    return done({"handled=" + int_text(args->handled ? 1 : 0),
                 "newwindow=" + int_text(args->new_window != nullptr ? 1 : 0),
                 "listeners=" + int_text(listeners), std::string("window-open=") + page_sees});
  }
  if (command.verb == "processfailed") {
    int kind = 0;
    if (!parse_int(take_word(rest), kind)) return done({"error=bad kind"});
    auto* args = new ProcessFailedArgsObject(kind);
    Hold hold(args);
    // 0, the browser process: the environment and its web view go with it.
    if (kind == 0) g_engine.dead = true;
    say("event", "ProcessFailed", int_text(kind));
    // For kind 0 the engine is already dead at this point. What a handler calls on the web view or
    // controller fails with ERROR_INVALID_STATE, except the remove_ methods and Close, which the
    // client needs for cleaning up.
    const int listeners = fire(g_engine.process_failed, g_web_view->get(), args->get());
    if (listeners == 0) say("unobserved", "ProcessFailed");
    return done({"listeners=" + int_text(listeners)});
  }
  if (command.verb == "http") {
    int status = 0;
    // 0 is allowed and brings back the normal answer of 200. After `http 503`, each web address
    // loads as a document but completes as a failure with HTTP status 503, until the setting is
    // changed.
    if (!parse_int(take_word(rest), status) || status < 0) return done({"error=http <status>"});
    g_engine.http_status = status;
    return done({"http=" + int_text(status)});
  }
  if (command.verb == "network") {
    // Going down needs a status other than 0, because 0 in network_error is what stands for a
    // working network. A refused command leaves the present state alone.
    const std::string state = take_word(rest);
    int status = 0;
    if (state == "up") {
      g_engine.network_error = 0;
    } else if (state == "down" && parse_int(take_word(rest), status) && status != 0) {
      g_engine.network_error = status;
    } else {
      return done({"error=network up|down <status>"});
    }
    return done({"network=" + int_text(g_engine.network_error)});
  }
  // An unknown verb is answered too, so that a typing error in a test shows up as a result and
  // does not block the queue.
  done({"error=unknown command"});
}

void run_next_command() {
  // Called on every poll and after every finished command, so it has to be harmless when there is
  // nothing to do or something is still in progress.
  if (g_command_running || g_commands.empty()) return;
  g_command_running = true;
  // Moved out and removed from the queue before it runs, since a command that finishes at once
  // comes back here and takes the next one while this call is still active.
  const Command command = std::move(g_commands.front());
  g_commands.pop_front();
  run_command(command);
}

// Opens the file anew on each tick and reads on from the stored position, so a test can append
// commands at any time. Sharing is wide enough for the test to write or delete the file meanwhile.
void poll_commands() {
  const std::wstring path = environment_variable(L"K7M_WV2_STANDIN_COMMANDS");
  if (path.empty()) return;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The test may not have created the file yet; the next tick tries again.
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER offset{};
  offset.QuadPart = g_command_offset;
  ::SetFilePointerEx(file, offset, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    g_command_offset += got;
    g_command_partial.append(buffer, got);
  }
  ::CloseHandle(file);
  std::size_t end = 0;
  // Only lines ended by a newline are taken, so a last command without one is not run until it
  // arrives. A preceding CR is dropped and empty lines are skipped.
  while ((end = g_command_partial.find('\n')) != std::string::npos) {
    std::string line = g_command_partial.substr(0, end);
    g_command_partial.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    Command command;
    command.id = take_word(line);
    command.verb = take_word(line);
    command.rest = line;
    g_commands.push_back(std::move(command));
  }
  // New commands join the queue behind those already waiting. If one is still running, this does
  // nothing and finish_command will continue.
  run_next_command();
}

void report_at_exit() {
  // Other threads are gone by now and may have died holding the lock.
  const long total = outstanding_references(true);
  // Handlers abandoned by earlier generations plus those in the present lists. Close empties the
  // lists, so a client that closed every web view ends with handlers=0.
  int held = g_engine.leaked_handlers;
  held +=
      static_cast<int>(g_engine.navigation_starting.size() + g_engine.navigation_completed.size() +
                       g_engine.permission_requested.size() + g_engine.process_failed.size() +
                       g_engine.new_window_requested.size() + g_engine.title_changed.size());
  const std::string line =
      compose("exit", {"outstanding=" + int_text(total), "handlers=" + int_text(held)});
  write_line(line);
}

// The one completion handler waiting for its environment, with a reference held for it. Set by the
// entry point, taken by start_environment.
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* g_environment_handler = nullptr;

// A new environment, as after a failed browser process: a fresh web view
// with no handlers, scripts or page; commands wait for its first load.
void begin_generation() {
  // The client started anew without closing the old web view. Its handlers are dropped without a
  // Release, as by an engine that is simply gone, and their number is kept for the "exit" line.
  if (g_generation > 0 && !g_engine.closed) {
    say("unclosed-web-view");
    g_engine.leaked_handlers += static_cast<int>(
        g_engine.navigation_starting.size() + g_engine.navigation_completed.size() +
        g_engine.permission_requested.size() + g_engine.process_failed.size() +
        g_engine.new_window_requested.size() + g_engine.title_changed.size());
    g_engine.navigation_starting.clear();
    g_engine.navigation_completed.clear();
    g_engine.permission_requested.clear();
    g_engine.process_failed.clear();
    g_engine.new_window_requested.clear();
    g_engine.title_changed.clear();
    ::KillTimer(g_pump, kCommandTimer);
  }
  // From here on usable refuses the objects of the engine before. Objects made later in this
  // generation pick up the new number when they are constructed.
  ++g_generation;
  g_engine.document_scripts.clear();
  g_engine.source.clear();
  g_engine.title.clear();
  // The next navigation sets the command timer again. The queue, the read position and a partial
  // line are not reset, so the command file continues where it was.
  g_engine.navigated = false;
  g_engine.closed = false;
  g_engine.dead = false;
  g_closed = false;
  g_web_view = nullptr;
  g_web_view_object = nullptr;
  say("generation", int_text(g_generation));
}

void start_environment() {
  // Taken and cleared before the call, because the client may ask for the next environment from
  // within its handler, which stores a new one here. With nothing waiting there is nothing to
  // start.
  auto* handler = std::exchange(g_environment_handler, nullptr);
  if (handler == nullptr) return;
  // The late kind of failure: the call itself succeeded, and the error arrives through the handler
  // together with a null environment.
  const bool fail = g_engine.fail_step == L"environment-async";
  const HRESULT result = fail ? E_FAIL : S_OK;
  say("complete", "CreateCoreWebView2EnvironmentWithOptions",
      hex(static_cast<std::uint32_t>(result)));
  if (fail) {
    handler->lpVtbl->Invoke(handler, result, nullptr);
  } else {
    auto* environment = new Environment();
    Hold hold(environment);
    handler->lpVtbl->Invoke(handler, result, environment->get());
  }
  // Gives back the reference taken in the entry point. The client's handler may be destroyed here.
  handler->lpVtbl->Release(handler);
}

}  // namespace

// The loader's documented entry point.
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_executable_folder, PCWSTR user_data_folder,
    ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  say("CreateCoreWebView2EnvironmentWithOptions", utf8(browser_executable_folder),
      utf8(user_data_folder), options != nullptr ? "options" : "");
  // Refused before the thread is recorded or a generation begins, so such a call leaves no trace
  // but its log line.
  if (handler == nullptr) return E_POINTER;
  // The switches: the options' own, then the user's variable appended to
  // them ("If additionalBrowserArguments is specified in environment
  // variable or in the registry, it is appended"), so that where both give
  // a switch the variable's comes last and wins.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#createcorewebview2environmentwithoptions
  std::string arguments;
  if (options != nullptr) {
    LPWSTR raw = nullptr;
    // Reads the switches during the call, so the client may release its options as soon as this
    // function returns. An error from the getter is passed on and no environment is started.
    const HRESULT read = options->lpVtbl->get_AdditionalBrowserArguments(options, &raw);
    if (FAILED(read)) {
      say("fault", "get_AdditionalBrowserArguments failed", hex(static_cast<std::uint32_t>(read)));
      return read;
    }
    // A null string is taken as no switches.
    arguments = utf8(raw);
    // The getter's string is the caller's, allocated with CoTaskMemAlloc.
    ::CoTaskMemFree(raw);
  }
  const std::string from_user =
      utf8(environment_variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
  // A space goes in between only if the options gave something: "--a" and "--b" become "--a --b",
  // and "--b" alone stays as it is.
  if (!from_user.empty()) arguments += (arguments.empty() ? "" : " ") + from_user;
  say("browser-arguments", arguments);
  // The first caller's thread becomes the UI thread for good. The failure to simulate and the
  // state of the network are read at this point too and not again for later environments.
  if (g_ui_thread == 0) {
    g_ui_thread = ::GetCurrentThreadId();
    g_engine.fail_step = environment_variable(L"K7M_WV2_STANDIN_FAIL");
    int network = 0;
    // Without the variable the text is empty, parse_int refuses it and the network stays up.
    if (parse_int(utf8(environment_variable(L"K7M_WV2_STANDIN_NETWORK")), network)) {
      g_engine.network_error = network;
    }
  } else if (::GetCurrentThreadId() != g_ui_thread) {
    say("unimplemented", "environments on more than one thread");
    return E_NOTIMPL;
  }
  // Comes before the steps that can fail, so an environment that does not start still counts as a
  // generation and has already made the objects of the previous one unusable.
  begin_generation();
  if (!make_pump()) {
    say("fault", "cannot create the stand-in's message window");
    return E_FAIL;
  }
  // The early kind of failure: an error from the call itself. The handler has not been referenced
  // and is never called.
  if (g_engine.fail_step == L"environment") return E_FAIL;
  // The client may release its handler once this function returns, so one reference is held until
  // start_environment has called it.
  handler->lpVtbl->AddRef(handler);
  g_environment_handler = handler;
  // Three ways to start, tried in this order: wait for the hold file, wait for the delay, or start
  // with the next turn of the loop. All of them go through the message window, so the handler is
  // never called from inside this function.
  int delay = 0;
  // The first environment is exempt, so a test can bring the client up normally, let the browser
  // process fail, and then watch it while the replacement is not there yet. The hold takes
  // precedence over the delay.
  if (g_generation > 1 && !environment_variable(L"K7M_WV2_STANDIN_HOLD").empty()) {
    say("held", int_text(g_generation));
    ::SetTimer(g_pump, kHoldTimer, 20, nullptr);
  } else if (parse_int(utf8(environment_variable(L"K7M_WV2_STANDIN_DELAY")), delay) &&
             delay > 0) {
    ::SetTimer(g_pump, kStartTimer, static_cast<UINT>(delay), nullptr);
  } else {
    // Also the way taken for a delay that is missing, not a number, zero or negative.
    post(start_environment);
  }
  return S_OK;
}

// The runtime's entry point, as EmbeddedBrowserWebView.dll. It is not
// documented: its signature is the one the program's fallback calls, and
// Microsoft's loader calls it the same way (seen under Wine: the installed
// runtime's kind 0, the user data folder, the options or null, and a
// completion handler of the loader's own that passes the environment on).
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
    ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Who called: Microsoft's WebView2Loader.dll or the program's fallback.
  std::string caller;
  HMODULE module = nullptr;
  // The return address lies in the code of whoever called, so the module containing it is the
  // caller. The count is left unchanged, hence no FreeLibrary is due. If the lookup fails, the
  // caller's name is logged as empty.
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(__builtin_return_address(0)), &module)) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring full(path, length);
    // Keeps what follows the last slash or backslash. Without either, find_last_of gives npos,
    // adding 1 wraps to 0, and the whole text is kept.
    caller = utf8(full.substr(full.find_last_of(L"\\/") + 1));
  }
  say("CreateWebViewEnvironmentWithOptionsInternal", caller, check_running_instance ? "1" : "0",
      int_text(runtime_type));
  // Everything else is shared with the loader's entry point, so a start by this way leaves both
  // lines in the log. There is no browser folder to pass on, and that field stays empty.
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, user_data_folder, options, handler);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Needed later to register the window class and create the message window in this DLL's name.
    g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Skipped when no environment was ever asked for, so a process that merely loaded the DLL
    // leaves no "exit" line.
    if (g_ui_thread != 0) report_at_exit();
  }
  return TRUE;
}
