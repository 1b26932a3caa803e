#include "shell/win32/win32_single_instance.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shell/common/handover_peers.h"
#include "shell/log.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


void warn(const std::string& line) {
  log_line(line);
}

DWORD remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// The owner-only security descriptor of both objects.
// https://learn.microsoft.com/windows/win32/secauthz/security-descriptor-string-format
class OwnerOnly {
 public:
  explicit OwnerOnly(const std::wstring& sid) {
    const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// True when the object behind `handle` is owned by the user `sid`.
bool owned_by(HANDLE handle, const std::wstring& sid) {
  PSID expected = nullptr;
  if (!::ConvertStringSidToSidW(sid.c_str(), &expected)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = ::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  const bool same = err == ERROR_SUCCESS && owner != nullptr && ::EqualSid(owner, expected);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  ::LocalFree(expected);
  return same;
}

enum class Io { Done, TimedOut, Stopped, Failed };

// Completes an overlapped operation that `started` reports on: waits for it
// until `deadline` or until `stop` is signalled, and cancels it then.
Io complete(HANDLE file, OVERLAPPED& ov, BOOL started, DWORD& transferred,
            Clock::time_point deadline, HANDLE stop) {
  transferred = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return Io::Failed;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, remaining_ms(deadline));
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(file, &ov);
    ::GetOverlappedResult(file, &ov, &transferred, TRUE);
    return woke == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut;
  }
  return ::GetOverlappedResult(file, &ov, &transferred, FALSE) ? Io::Done : Io::Failed;
}

Io read_exact(HANDLE file, HANDLE event, char* data, std::size_t size, Clock::time_point deadline,
              HANDLE stop) {
  while (size > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD got = 0;
    const BOOL started = ::ReadFile(file, data, chunk, nullptr, &ov);
    const Io io = complete(file, ov, started, got, deadline, stop);
    if (io != Io::Done) return io;
    if (got == 0) return Io::Failed;
    data += got;
    size -= got;
  }
  return Io::Done;
}

Io write_all(HANDLE file, HANDLE event, const char* data, std::size_t size,
             Clock::time_point deadline, HANDLE stop) {
  while (size > 0) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    DWORD put = 0;
    const BOOL started = ::WriteFile(file, data, chunk, nullptr, &ov);
    const Io io = complete(file, ov, started, put, deadline, stop);
    if (io != Io::Done) return io;
    if (put == 0) return Io::Failed;
    data += put;
    size -= put;
  }
  return Io::Done;
}

std::wstring sanitized(const std::string& identifier) {
  std::wstring out;
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out.push_back(plain ? static_cast<wchar_t>(c) : L'_');
  }
  return out;
}

}  // namespace

HandoverMessage current_launch() {
  HandoverMessage launch;
  int count = 0;
  // The UTF-16 command line: main()'s argv went through the ANSI code page.
  if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) launch.args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
  }
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size > 0) {
    std::wstring cwd(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, cwd.data());
    if (length > 0 && length < size) launch.cwd = narrow(std::wstring_view(cwd.data(), length));
  }
  return launch;
}

Result<InstanceNames> instance_names(const std::string& identifier) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error{"cannot read this process's user: " + system_error_text(::GetLastError())};
  }
  Handle token_handle(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return Error{"cannot read this process's user: " + system_error_text(::GetLastError())};
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR sid_text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid_text)) {
    return Error{"cannot read this process's user: " + system_error_text(::GetLastError())};
  }
  std::wstring sid(sid_text);
  ::LocalFree(sid_text);

  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  const std::wstring base = sanitized(identifier) + L"." + sid;
  InstanceNames names;
  names.mutex = L"Local\\" + base + L".instance";
  names.pipe = L"\\\\.\\pipe\\" + base + L"." + std::to_wstring(session) + L".handover";
  names.user_sid = sid;
  return names;
}

// One pipe instance per place, each served by a thread of its own: a client
// that connects and says nothing holds one until its read deadline, which
// comes before a later launch stops waiting for a free one.
constexpr DWORD kPipeInstances = static_cast<DWORD>(kHandoverPlaces);

using OnHandover = std::function<void(HandoverMessage, InstanceGuard::Done)>;

struct InstanceGuard::State {
  Role role = Role::Unguarded;
  InstanceNames names;
  Clock::time_point deadline{};
  Handle mutex;  // primary
  Handle pipe;   // secondary: the connection
  std::vector<Handle> listening;  // primary: the pipe's instances
  Handle stop;   // primary: ends the serving threads
  std::vector<std::thread> servers;
  std::mutex peers_mutex;  // the serving threads share the peers
  std::unique_ptr<HandoverPeers> peers;
  milliseconds read_timeout{};

  ~State() {
    if (!servers.empty()) {
      ::SetEvent(stop.h);
      for (std::thread& server : servers) server.join();
    }
    listening.clear();
    pipe.reset();
    mutex.reset();
  }

  void serve_loop(HANDLE instance, const OnHandover& on_handover);
  void answer_client(HANDLE instance, const OnHandover& on_handover, HANDLE event);
};

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceGuard::~InstanceGuard() = default;
InstanceGuard::Role InstanceGuard::role() const { return state_->role; }

std::unique_ptr<InstanceGuard> InstanceGuard::acquire(const std::string& identifier,
                                                        milliseconds wait) {
  auto state = std::make_unique<State>();
  state->deadline = Clock::now() + wait;
  auto names = instance_names(identifier);
  if (!names) {
    warn("single-instance guard unavailable: " + names.error());
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
  }
  state->names = std::move(names.value());
  const InstanceNames& n = state->names;
  OwnerOnly security(n.user_sid);
  if (!security.ok()) {
    warn("single-instance guard unavailable: cannot build its security descriptor: " +
         system_error_text(::GetLastError()));
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
  }

  for (;;) {
    Handle mutex(::CreateMutexW(security.attributes(), FALSE, n.mutex.c_str()));
    const DWORD mutex_error = ::GetLastError();
    if (mutex && mutex_error != ERROR_ALREADY_EXISTS) {
      state->mutex = std::move(mutex);
      state->role = Role::Primary;
      // https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-createnamedpipew
      // The first instance claims the name; nobody else can then add one.
      for (DWORD i = 0; i < kPipeInstances; ++i) {
        const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        Handle pipe(::CreateNamedPipeW(
            n.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            kPipeInstances, 4096, 4096, 0, security.attributes()));
        if (!pipe) {
          // Fewer instances still serve; none is a hand-over nobody hears.
          if (i == 0) {
            warn("single-instance hand-over endpoint unavailable: " + narrow(n.pipe) + ": " +
                 system_error_text(::GetLastError()));
          }
          break;
        }
        state->listening.push_back(std::move(pipe));
      }
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
    }
    mutex.reset();
    // Access denied means the mutex exists with rules that leave us out:
    // held all the same.
    if (mutex_error != ERROR_ALREADY_EXISTS && mutex_error != ERROR_ACCESS_DENIED) {
      warn("single-instance guard unavailable: " + narrow(n.mutex) + ": " +
           system_error_text(mutex_error));
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
    }

    // Identification level only: whoever serves the pipe may learn who we
    // are but cannot act as us.
    Handle pipe(::CreateFileW(
        n.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    const DWORD pipe_error = ::GetLastError();
    if (pipe) {
      if (!owned_by(pipe.h, n.user_sid)) {
        warn("single-instance hand-over refused: " + narrow(n.pipe) +
             " does not belong to this user");
        return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
      }
      state->pipe = std::move(pipe);
      state->role = Role::Secondary;
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
    }
    const DWORD left = remaining_ms(state->deadline);
    if (left == 0) {
      // The running copy holds the mutex: a second full copy, with the
      // hotkeys refused and two windows, would be worse than a launch lost.
      warn("single-instance hand-over endpoint unreachable: " + narrow(n.pipe) + ": " +
           system_error_text(pipe_error) + "; the running copy keeps running alone");
      state->role = Role::Secondary;
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state)));
    }
    // Busy: another later copy is being answered. Not found: the running
    // copy holds the mutex but does not listen yet, or has just exited and
    // the next round takes the mutex.
    if (pipe_error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(n.pipe.c_str(), std::min<DWORD>(left, 500));
    } else {
      ::Sleep(std::min<DWORD>(left, 50));
    }
  }
}

bool InstanceGuard::hand_over(const HandoverMessage& launch) {
  State& s = *state_;
  if (s.role != Role::Secondary || !s.pipe) return false;
  Handle connection = std::move(s.pipe);

  // The running copy's focus request would otherwise be refused: only the
  // process the user is working with may hand the foreground on.
  // https://learn.microsoft.com/windows/win32/api/winuser/nf-winuser-allowsetforegroundwindow
  ULONG server_pid = 0;
  if (::GetNamedPipeServerProcessId(connection.h, &server_pid) && server_pid != 0) {
    ::AllowSetForegroundWindow(server_pid);
  }

  const auto message = encode_handover(launch);
  if (!message) return false;
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  if (write_all(connection.h, event.h, message->data(), message->size(), s.deadline, nullptr) !=
      Io::Done) {
    return false;
  }
  char ack = 0;
  return read_exact(connection.h, event.h, &ack, 1, s.deadline, nullptr) == Io::Done && ack == kHandoverAck;
}

Status InstanceGuard::serve(OnHandover on_handover, milliseconds read_timeout) {
  State& s = *state_;
  if (s.role != Role::Primary) return Error{"not the running copy"};
  if (s.listening.empty()) return Error{"no hand-over endpoint"};
  if (!s.servers.empty()) return Error{"already serving"};
  s.stop = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s.stop) return Error{"cannot create an event: " + system_error_text(::GetLastError())};
  s.peers = std::make_unique<HandoverPeers>(s.listening.size(), read_timeout);
  s.read_timeout = read_timeout;
  auto shared = std::make_shared<const OnHandover>(std::move(on_handover));
  for (Handle& instance : s.listening) {
    s.servers.emplace_back([&s, instance = instance.h, shared] { s.serve_loop(instance, *shared); });
  }
  return {};
}

void InstanceGuard::State::serve_loop(HANDLE instance, const OnHandover& on_handover) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ::ResetEvent(event.h);
    const BOOL started = ::ConnectNamedPipe(instance, &ov);
    const DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
    bool connected = started || err == ERROR_PIPE_CONNECTED;
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event.h, stop.h};
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD ignored = 0;
      if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(instance, &ov);
        ::GetOverlappedResult(instance, &ov, &ignored, TRUE);
        return;
      }
      connected = ::GetOverlappedResult(instance, &ov, &ignored, FALSE) != FALSE;
    }
    if (connected) answer_client(instance, on_handover, event.h);
    ::DisconnectNamedPipe(instance);
    // A failing instance must not spin: pause a little, and leave when asked.
    if (!connected && ::WaitForSingleObject(stop.h, 100) == WAIT_OBJECT_0) return;
    if (::WaitForSingleObject(stop.h, 0) == WAIT_OBJECT_0) return;
  }
}

namespace {

// The main thread's word that a launch was handled, which may come after
// the serving thread has given up on it.
struct Handled {
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> ok{false};
};

}  // namespace

void InstanceGuard::State::answer_client(HANDLE instance, const OnHandover& on_handover,
                                          HANDLE event) {
  HandoverPeers::Id id = 0;
  Clock::time_point read_deadline;
  {
    std::lock_guard lock(peers_mutex);
    // One instance per place: a connected client always finds its place.
    const auto admission = peers->admit(Clock::now());
    if (!admission) return;
    id = admission->id;
    read_deadline = peers->deadline_of(id).value_or(Clock::now());
  }
  auto forget = [&] {
    std::lock_guard lock(peers_mutex);
    peers->closed(id);
  };

  HandoverPeers::Reading reading;
  for (;;) {
    std::size_t wanted = 0;
    {
      std::lock_guard lock(peers_mutex);
      wanted = peers->missing(id);
    }
    std::string bytes(wanted, '\0');
    const Io io = read_exact(instance, event, bytes.data(), bytes.size(), read_deadline, stop.h);
    if (io == Io::TimedOut || io == Io::Stopped) {
      forget();
      return;
    }
    std::lock_guard lock(peers_mutex);
    // A failed read is the client's hang-up or a broken instance.
    reading = io == Io::Done ? peers->received(id, bytes) : peers->received(id, {}, true);
    if (reading.step != HandoverPeers::Step::Read) break;
  }
  if (reading.step != HandoverPeers::Step::Dispatch) return;

  auto handled = std::make_shared<Handled>();
  if (!handled->event) {
    forget();
    return;
  }
  if (on_handover) {
    on_handover(std::move(reading.launch), [handled](bool ok) {
      handled->ok = ok;
      ::SetEvent(handled->event.h);
    });
  } else {
    handled->ok = true;
    ::SetEvent(handled->event.h);
  }
  HANDLE waits[2] = {handled->event.h, stop.h};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  bool answer = false;
  {
    std::lock_guard lock(peers_mutex);
    if (woke == WAIT_OBJECT_0 && handled->ok) {
      answer = peers->dispatched(id);
    } else {
      peers->closed(id);
    }
  }
  if (!answer) return;
  const auto answer_deadline = Clock::now() + read_timeout;
  const char ack = kHandoverAck;
  if (write_all(instance, event, &ack, 1, answer_deadline, stop.h) != Io::Done) return;
  // Disconnecting discards what the client has not read yet, so wait for it
  // to hang up first (its read ends with a broken instance here).
  char ignored = 0;
  (void)read_exact(instance, event, &ignored, 1, answer_deadline, stop.h);
}

}  // namespace k7m::shell::win32
