#include "shell/common/permission_prompts.h"

#include <algorithm>

#include "shell/url.h"

namespace k7m::shell {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

bool contains(const std::vector<PermissionKind>& kinds, PermissionKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string joined_words(const std::vector<PermissionKind>& kinds) {
  // The one pair that comes together (getUserMedia with audio and video).
  if (kinds.size() == 2 && contains(kinds, PermissionKind::Microphone) &&
      contains(kinds, PermissionKind::Camera)) {
    return "доступ к микрофону и камере";
  }
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += i + 1 == kinds.size() ? " и " : ", ";
    out += permission_words(kinds[i]);
  }
  return out;
}

}  // namespace

std::string_view permission_words(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone: return "доступ к микрофону";
    case PermissionKind::Camera: return "доступ к камере";
    case PermissionKind::Geolocation: return "местоположение";
    case PermissionKind::Notifications: return "показывать уведомления";
    case PermissionKind::ClipboardRead: return "чтение буфера обмена";
    case PermissionKind::OtherSensors: return "доступ к датчикам движения и освещённости";
    case PermissionKind::MidiSysex: return "полный доступ к MIDI-устройствам";
    case PermissionKind::LocalFonts: return "список шрифтов компьютера";
    case PermissionKind::WindowManagement: return "размещение окон на всех экранах";
    case PermissionKind::MultipleAutomaticDownloads: return "скачивание нескольких файлов подряд";
    case PermissionKind::FileReadWrite: return "чтение и изменение файлов";
    case PermissionKind::Autoplay: return "автовоспроизведение звука и видео";
    case PermissionKind::ScreenCapture: return "демонстрация экрана";
    case PermissionKind::Other: break;
  }
  return "дополнительные возможности браузера";
}

std::optional<Origin> origin_of(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts || !parts->has_authority || parts->host.empty() || !parts->well_formed_port) {
    return std::nullopt;
  }
  if (!std::all_of(parts->port.begin(), parts->port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Origin origin{lowered(parts->scheme), lowered(parts->host), std::string(parts->port)};
  if (origin.port == default_port(origin.scheme)) origin.port.clear();
  return origin;
}

std::string shown_host_text(std::string_view host) {
  // Hosts reach here in their ASCII (punycode) form, so a byte is a letter.
  constexpr std::size_t kWhole = 48;  // shown as it is up to this length
  constexpr std::size_t kTail = 40;   // labels kept whole at the end, beyond the last two
  constexpr std::size_t kHead = 16;   // the beginning, for recognition
  if (host.size() <= kWhole || host.front() == '[') return std::string(host);
  // The port stays with the end it belongs to.
  std::size_t tail_start = host.size();
  int labels = 0;
  for (std::size_t i = host.size(); i-- > 0;) {
    if (host[i] != '.') continue;
    const std::size_t candidate = i + 1;
    // The last two labels always; more while they fit.
    if (labels >= 2 && host.size() - candidate > kTail) break;
    tail_start = candidate;
    ++labels;
  }
  // Two labels or fewer, or a beginning that would reach into the end:
  // nothing to cut.
  if (labels < 2 || tail_start <= kHead + 1) return std::string(host);
  return std::string(host.substr(0, kHead)) + "…" + std::string(host.substr(tail_start));
}

Position place_prompt(const MonitorRect& window, Size prompt, std::optional<Position> pointer,
                      const MonitorRect& screen) {
  // Room around the pointer, so a slightly moved second click misses too.
  constexpr std::int64_t kClearance = 24;
  const std::int64_t w = prompt.width;
  const std::int64_t h = prompt.height;
  std::int64_t x = window.x + (static_cast<std::int64_t>(window.width) - w) / 2;
  std::int64_t y = window.y + (static_cast<std::int64_t>(window.height) - h) / 2;
  const std::int64_t left = screen.x;
  const std::int64_t top = screen.y;
  const std::int64_t right = screen.x + static_cast<std::int64_t>(screen.width);
  const std::int64_t bottom = screen.y + static_cast<std::int64_t>(screen.height);
  const auto clamp_into_screen = [&] {
    x = std::max(left, std::min(x, right - w));
    y = std::max(top, std::min(y, bottom - h));
  };
  const auto near_pointer = [&] {
    return pointer && pointer->x >= x - kClearance && pointer->x < x + w + kClearance &&
           pointer->y >= y - kClearance && pointer->y < y + h + kClearance;
  };
  clamp_into_screen();
  if (near_pointer()) {
    // Above the pointer where it fits, else below it, else beside it.
    if (pointer->y - kClearance - h >= top) {
      y = pointer->y - kClearance - h;
    } else if (pointer->y + kClearance + h <= bottom) {
      y = pointer->y + kClearance;
    } else if (pointer->x - kClearance - w >= left) {
      x = pointer->x - kClearance - w;
    } else {
      x = pointer->x + kClearance;
    }
    clamp_into_screen();
  }
  return Position{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

PermissionPrompt word_prompt(const Origin& asker, const std::vector<PermissionKind>& kinds,
                             bool embedded) {
  PermissionPrompt prompt;
  prompt.host = asker.shown_host();
  prompt.kinds = kinds;
  prompt.embedded = embedded;
  const std::string who =
      shown_host_text(prompt.host) + (embedded ? " (встроенная страница)" : "");
  const std::string what = joined_words(kinds);
  prompt.title = who + ": " + what;
  prompt.message = "Сайт " + who + " запрашивает разрешение: " + what + ".";
  prompt.allow_label = "Разрешить";
  prompt.deny_label = "Запретить";
  return prompt;
}

PermissionPrompts::PermissionPrompts(Platform& platform, PermissionMemory& memory)
    : platform_(platform), memory_(memory), self_(std::make_shared<PermissionPrompts*>(this)) {}

// Questions still open go unanswered: the window, and the engine that
// asked them, go with this object.
PermissionPrompts::~PermissionPrompts() = default;

void PermissionPrompts::request(const PermissionRequest& request, const Rule& rule, Reply reply) {
  std::vector<PermissionKind> kinds;
  for (PermissionKind kind : request.kinds) {
    if (!contains(kinds, kind)) kinds.push_back(kind);
  }
  std::vector<PermissionKind> open;
  for (PermissionKind kind : kinds) {
    switch (rule ? rule(kind) : PermissionAnswer::Default) {
      case PermissionAnswer::Deny:
        reply(false);
        return;
      case PermissionAnswer::Allow:
        break;
      case PermissionAnswer::Default:
        open.push_back(kind);
        break;
    }
  }
  if (kinds.empty()) {
    reply(false);
    return;
  }
  if (open.empty()) {
    reply(true);
    return;
  }
  // An asker without an origin has nothing the prompt could name and
  // nothing its answer could be remembered for.
  auto asker = origin_of(request.asker_url);
  if (!asker) {
    reply(false);
    return;
  }
  // A page whose own origin is unknown cannot vouch for its frames.
  const auto page = origin_of(request.page_url);
  Waiting waiting{*asker, std::move(open), !page || !(*page == *asker), std::move(reply)};
  bool granted = false;
  if (settle_from_memory(waiting, granted)) {
    waiting.reply(granted);
    return;
  }
  // A page may ask again and again while its question waits (in the tray,
  // say): one waiting copy of a question is enough for the user's answer to
  // reach, and the rest are refused at once rather than kept without end.
  for (const Waiting& queued : waiting_) {
    if (queued.origin == waiting.origin && queued.kinds == waiting.kinds &&
        queued.embedded == waiting.embedded) {
      waiting.reply(false);
      return;
    }
  }
  waiting_.push_back(std::move(waiting));
  pump();
}

bool PermissionPrompts::settle_from_memory(Waiting& waiting, bool& granted) const {
  std::vector<PermissionKind> unanswered;
  for (PermissionKind kind : waiting.kinds) {
    const auto known = memory_.answer(waiting.origin.key(), kind);
    if (!known) {
      unanswered.push_back(kind);
    } else if (!*known) {
      granted = false;
      return true;
    }
  }
  waiting.kinds = std::move(unanswered);
  granted = true;
  return waiting.kinds.empty();
}

void PermissionPrompts::pump() {
  // A reply may ask again from inside; the loop below picks that up.
  if (pumping_) return;
  pumping_ = true;
  while (!shown_ && !waiting_.empty() && platform_.window_visible()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    bool granted = false;
    if (settle_from_memory(next, granted)) {
      next.reply(granted);
      continue;
    }
    const PermissionPrompt prompt = word_prompt(next.origin, next.kinds, next.embedded);
    const std::uint64_t id = ++shown_id_;
    shown_ = std::move(next);
    std::weak_ptr<PermissionPrompts*> weak = self_;
    const Status status = platform_.show_prompt(prompt, [weak, id](PromptChoice choice) {
      if (auto self = weak.lock()) (*self)->answered(id, choice);
    });
    if (!status && shown_ && shown_id_ == id) {
      // No prompt, no consent; the question may come again with the next request.
      Waiting failed = std::move(*shown_);
      shown_.reset();
      failed.reply(false);
    }
  }
  pumping_ = false;
}

void PermissionPrompts::answered(std::uint64_t prompt_id, PromptChoice choice) {
  if (!shown_ || prompt_id != shown_id_) return;
  Waiting done = std::move(*shown_);
  shown_.reset();
  // Closing the prompt is a refusal like the button: a page that asks
  // again at once must not bring it back. A screen share is allowed for the
  // one request only, as browsers do: the page must not be able to capture
  // the screen again later unasked.
  const bool granted = choice == PromptChoice::Allow;
  for (PermissionKind kind : done.kinds) {
    if (granted && kind == PermissionKind::ScreenCapture) continue;
    memory_.remember(done.origin.key(), kind, granted);
  }
  done.reply(granted);
  pump();
}

void PermissionPrompts::deny_all(std::vector<Waiting> gone) {
  for (Waiting& waiting : gone) waiting.reply(false);
}

void PermissionPrompts::page_replaced() {
  std::vector<Waiting> gone;
  if (shown_) {
    platform_.close_prompt();
    gone.push_back(std::move(*shown_));
    shown_.reset();
  }
  for (Waiting& waiting : waiting_) gone.push_back(std::move(waiting));
  waiting_.clear();
  deny_all(std::move(gone));
}

void PermissionPrompts::withdrawn(const std::string& asker_url, PermissionKind kind) {
  const auto asker = origin_of(asker_url);
  if (!asker) return;
  const auto matches = [&](const Waiting& waiting) {
    return waiting.origin == *asker && contains(waiting.kinds, kind);
  };
  std::vector<Waiting> gone;
  if (shown_ && matches(*shown_)) {
    platform_.close_prompt();
    gone.push_back(std::move(*shown_));
    shown_.reset();
  }
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (matches(*it)) {
      gone.push_back(std::move(*it));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  deny_all(std::move(gone));
  pump();
}

void PermissionPrompts::window_shown() { pump(); }

void PermissionPrompts::window_hidden() {
  // The question goes back to the head of the line, unanswered, and comes
  // again when the window does.
  if (!shown_) return;
  platform_.close_prompt();
  waiting_.push_front(std::move(*shown_));
  shown_.reset();
}

}  // namespace k7m::shell
