#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "shell/common/timing.h"
#include "shell/win32/win32_app.h"
#include "shell/win32/win32_components.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

// Reading the clipboard can wait on another program. Text put with delayed
// rendering (SetClipboardData with a null handle) is made only when someone
// asks: GetClipboardData sends WM_RENDERFORMAT to the owner and waits for
// it to answer, on Windows for up to 30 s, and an owner that stopped pumping
// messages holds the reader that long.
// https://learn.microsoft.com/windows/win32/dataxchg/clipboard-operations#delayed-rendering
//
// So the read happens on a thread of its own, and the main thread only
// waits for it by deadline. The reader cannot be cancelled while it sits in
// GetClipboardData, and joining it could hold the exit for as long as the
// owner likes, so it is detached: it shares only `ReadState` (never the
// component or the application) and, once the component is gone, hands its
// text to nobody. A reader still stuck when the program ends is ended with
// the process (ExitProcess ends every other thread without running them on).

// The same wait the X11 reader gives an owner.
constexpr auto kDeadline = kClipboardDeadline;

using Done = std::function<void(Result<std::string>)>;

struct ReadState {
  // Guards `app`, `reader_running`, `finished_round` and `stopped`; taken by
  // the component's threads and by the main thread.
  std::mutex mutex;
  std::condition_variable changed;
  // Where results go; null once the component is gone.
  Win32App* app = nullptr;
  // A reader thread has not finished yet (it may be stuck on an owner).
  bool reader_running = false;
  // The last round that ended, so its deadline thread can stop waiting.
  std::uint64_t finished_round = 0;
  bool stopped = false;

  // Main thread only. Reads asked for while others wait share their round:
  // its reader's text or its deadline's error.
  std::vector<Done> waiting;
  std::uint64_t round = 0;

  // Main thread: hands `text` to every waiting read, once.
  void finish(const Result<std::string>& text) {
    auto callbacks = std::exchange(waiting, {});
    {
      std::lock_guard lock(mutex);
      finished_round = round;
    }
    changed.notify_all();
    for (auto& done : callbacks) done(text);
  }
};

Result<std::string> read_open_clipboard() {
  // CF_UNICODETEXT: the system converts from CF_TEXT and CF_OEMTEXT when a
  // program put only those.
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  // No text (an image, nothing at all) is an empty text, as an X11
  // selection without one reads: the user's clipboard holds no link.
  if (data == nullptr) return std::string();
  const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data));
  if (chars == nullptr) return Error{"cannot read the clipboard's text"};
  // The text ends at its terminator, but never beyond the memory block.
  const std::size_t limit = ::GlobalSize(data) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < limit && chars[length] != L'\0') ++length;
  std::string text = narrow(std::wstring_view(chars, length));
  ::GlobalUnlock(data);
  return text;
}

// Another program may have the clipboard open for a moment; a few short
// tries ride that out.
// https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-openclipboard
Result<std::string> read_now() {
  bool open = false;
  for (int attempt = 0; attempt < 5 && !open; ++attempt) {
    open = ::OpenClipboard(nullptr) != FALSE;
    if (!open) ::Sleep(10);
  }
  if (!open) return Error{"cannot open the clipboard: " + system_error_text(::GetLastError())};
  Result<std::string> text = read_open_clipboard();
  ::CloseClipboard();
  return text;
}

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(Win32App& app) : state_(std::make_shared<ReadState>()) {
    state_->app = &app;
  }

  // Main thread. Waiting reads are dropped: no `done` runs afterwards.
  ~Win32Clipboard() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->app = nullptr;
      state_->stopped = true;
    }
    state_->changed.notify_all();
    state_->waiting.clear();
  }

  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;

  // Main thread.
  void read_text(Done done) override {
    state_->waiting.push_back(std::move(done));
    if (state_->waiting.size() > 1) return;  // the running round answers this one too
    const std::uint64_t round = ++state_->round;
    try {
      start_deadline(round);
      start_reader();
    } catch (const std::system_error& e) {
      state_->finish(Error{std::string("cannot start the clipboard reader: ") + e.what()});
    }
  }

 private:
  void start_deadline(std::uint64_t round) {
    std::thread([state = state_, round] {
      std::unique_lock lock(state->mutex);
      const bool ended = state->changed.wait_for(
          lock, kDeadline, [&] { return state->stopped || state->finished_round >= round; });
      if (ended || state->app == nullptr) return;
      (void)state->app->post([state, round] {
        if (state->round == round && !state->waiting.empty()) {
          state->finish(Error{"the clipboard's owner did not answer"});
        }
      });
    }).detach();
  }

  // One reader at a time: while an earlier one is still stuck on its owner,
  // a new one could not open the clipboard anyway (the stuck one has it
  // open), so the new round waits for that one's text or its own deadline.
  void start_reader() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reader_running) return;
      state_->reader_running = true;
    }
    try {
      std::thread([state = state_] {
        Result<std::string> text = read_now();
        std::lock_guard lock(state->mutex);
        state->reader_running = false;
        if (state->app == nullptr) return;
        (void)state->app->post([state, text = std::move(text)] {
          // A round that already timed out has no one waiting; a later round
          // takes this fresher text.
          if (!state->waiting.empty()) state->finish(text);
        });
      }).detach();
    } catch (...) {
      std::lock_guard lock(state_->mutex);
      state_->reader_running = false;
      throw;
    }
  }

  std::shared_ptr<ReadState> state_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard(Win32App& app) {
  return std::make_unique<Win32Clipboard>(app);
}

}  // namespace k7m::shell::win32
