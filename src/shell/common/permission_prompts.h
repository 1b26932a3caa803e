// The shell's own permission prompt, for a web engine that has none (Qt
// WebEngine): what the window's rule leaves open ("default") the user
// answers. Kept here are the decisions around the dialog, which a backend
// only shows: which requests need it at all, how a request is worded, that
// one answer holds for its origin and kind until the user has the answers
// forgotten (but a screen share is asked for every time), that a page which
// goes away takes its questions with it, that nothing pops up while the
// window is in the tray, that a prompt closed without a choice is a
// refusal, and where the dialog goes and when its buttons start to count.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/common/permission_memory.h"
#include "shell/shell.h"

namespace k7m::shell {

// What the user did with a prompt.
enum class PromptChoice {
  Allow,
  Deny,
  Dismissed,  // closed it (window button, Escape) without choosing
};

// One prompt, worded. The facts come along for a backend that lays the
// text out itself.
struct PermissionPrompt {
  std::string title;    // of the dialog window: the asker and what it wants, in short
  std::string message;  // the same as one sentence
  std::string allow_label;
  std::string deny_label;
  std::string host;                    // the asker's host, with a port other than its scheme's, uncut
  std::vector<PermissionKind> kinds;   // what is asked for, without repeats
  bool embedded = false;               // a frame of another origin than the top page asks
};

// The permission in words, as a prompt lists it ("показывать уведомления").
std::string_view permission_words(PermissionKind kind);

// A prompt's buttons take no press for this long after it appears, as
// browsers guard their own prompts: the second click of a double-click
// that made a page ask must not answer the question.
inline constexpr std::chrono::milliseconds kPromptArmDelay{1000};

// A host as a prompt shows it: a long one is cut in the middle, so that
// the labels at its end, which say whose site it is, always show
// ("k7m.example.aaaa…evil.test").
std::string shown_host_text(std::string_view host);

// Where a prompt of `prompt` size goes, all in one coordinate space: over
// the middle of the window it belongs to, but never where the pointer is
// (a click meant for the page must not land on a button), and within the
// screen's work area.
Position place_prompt(const MonitorRect& window, Size prompt, std::optional<Position> pointer,
                      const MonitorRect& screen);

// The origin of a URL: scheme, host and port, in lower case as parsed,
// the scheme's default port dropped. Nothing for a URL without a host
// (data:, about:, an opaque "null").
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default
  std::string key() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
  std::string shown_host() const { return port.empty() ? host : host + ":" + port; }
  friend bool operator==(const Origin&, const Origin&) = default;
};
std::optional<Origin> origin_of(std::string_view url);

// One request of the page as the engine reports it.
struct PermissionRequest {
  // All of these must be granted for the request to be (a camera and a
  // microphone asked for together, say).
  std::vector<PermissionKind> kinds;
  // The asker's origin or URL (a frame's where a frame asks).
  std::string asker_url;
  // The top-level document the window shows.
  std::string page_url;
};

class PermissionPrompts {
 public:
  // What the window supplies.
  class Platform {
   public:
    virtual ~Platform() = default;
    // True while the user can see the window (shown and not minimised).
    virtual bool window_visible() = 0;
    // Shows the prompt without taking the focus. `answered` is to be called
    // once, on the main thread, unless close_prompt() comes first.
    virtual Status show_prompt(const PermissionPrompt& prompt,
                               std::function<void(PromptChoice)> answered) = 0;
    // Takes the prompt shown last away; its `answered` is not called.
    virtual void close_prompt() = 0;
  };

  // true grants the request, false denies it. Called exactly once, maybe
  // much later, maybe before request() returns.
  using Reply = std::function<void(bool granted)>;
  // The window's rule for one kind of the request.
  using Rule = std::function<PermissionAnswer(PermissionKind)>;

  // The answers go into `memory`, which outlives this object.
  PermissionPrompts(Platform& platform, PermissionMemory& memory);
  ~PermissionPrompts();
  PermissionPrompts(const PermissionPrompts&) = delete;
  PermissionPrompts& operator=(const PermissionPrompts&) = delete;

  // The rule answers each kind first: a denial of any kind denies, an
  // allowance needs no prompt, and what it leaves to "default" the user is
  // asked about once per origin and kind.
  void request(const PermissionRequest& request, const Rule& rule, Reply reply);

  // The top-level document is being replaced (a navigation away, a
  // reload): its open and waiting questions are answered with a denial.
  void page_replaced();
  // The engine dropped the asker's requests of this kind itself.
  void withdrawn(const std::string& asker_url, PermissionKind kind);
  // The window came into view, or went out of it: a question waits for
  // the user to see the window.
  void window_shown();
  void window_hidden();

  // For tests and diagnostics: questions not answered yet, the shown one included.
  std::size_t open_requests() const { return waiting_.size() + (shown_ ? 1 : 0); }

 private:
  struct Waiting {
    Origin origin;
    std::vector<PermissionKind> kinds;  // still to be answered by the user
    bool embedded = false;
    Reply reply;
  };
  // Applies what the user has answered already; true when that settles it.
  bool settle_from_memory(Waiting& waiting, bool& granted) const;
  void pump();
  void answered(std::uint64_t prompt_id, PromptChoice choice);
  void deny_all(std::vector<Waiting> gone);

  Platform& platform_;
  PermissionMemory& memory_;
  std::deque<Waiting> waiting_;
  std::optional<Waiting> shown_;
  std::uint64_t shown_id_ = 0;
  bool pumping_ = false;
  // Answers may come from a dialog that outlives this object.
  std::shared_ptr<PermissionPrompts*> self_;
};

// The words of a prompt for an asker, what it asks for and whether it is
// a frame of another origin.
PermissionPrompt word_prompt(const Origin& asker, const std::vector<PermissionKind>& kinds,
                             bool embedded);

}  // namespace k7m::shell
