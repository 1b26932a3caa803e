// The COM plumbing the WebView2 code stands on: owned references, handler
// objects around std::function, waiting for an asynchronous call, and event
// subscriptions. It brings in <windows.h> and WebView2.h: include it from
// this backend's .cpp files only, before any other COM header.
#pragma once

// WebView2.h first: it selects the COM headers' C binding.
#include "shell/win32/webview2_sdk.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/shell.h"
#include "shell/win32/win32_app.h"
#include "shell/win32/win32_text.h"

namespace k7m::shell::win32 {

// An owned COM reference to one of the declared interfaces.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already holds.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(T* p) {
    if (p != nullptr) p->lpVtbl->AddRef(p);
    return adopt(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->lpVtbl->Release(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler object for one of the declared handler interfaces, calling a
// std::function. The object the runtime sees is `object_.iface`; its first
// member is the vtable pointer, as COM requires.
template <class Interface, class... Args>
class Handler {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new handler holding one reference, which the Ref owns.
  static Ref<Interface> make(const GUID& iid, Function function) {
    auto* handler = new Handler(iid, std::move(function));
    return Ref<Interface>::adopt(&handler->object_.iface);
  }

 private:
  struct Object {
    Interface iface;
    Handler* owner;
  };

  Handler(const GUID& iid, Function function)
      : object_{Interface{&kVtbl}, this}, iid_(iid), function_(std::move(function)) {}

  static Handler* of(Interface* self) { return reinterpret_cast<Object*>(self)->owner; }

  static HRESULT STDMETHODCALLTYPE query(Interface* self, REFIID riid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == of(self)->iid_) {
      *out = self;
      add_ref(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Interface* self) { return ++of(self)->refs_; }
  static ULONG STDMETHODCALLTYPE release(Interface* self) {
    Handler* handler = of(self);
    const ULONG left = --handler->refs_;
    if (left == 0) delete handler;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Interface* self, Args... args) {
    return of(self)->function_(args...);
  }

  static constexpr typename std::remove_pointer_t<decltype(Interface::lpVtbl)> kVtbl{
      &query, &add_ref, &release, &invoke};

  Object object_;
  GUID iid_;
  Function function_;
  std::atomic<ULONG> refs_{1};
};

// A string the web view allocated, freed with CoTaskMemFree.
std::string take_string(LPWSTR text);

// The outcome of one asynchronous WebView2 call, set by its completion
// handler. Shared with the handler, which may outlive the wait when an exit
// cuts it short.
template <class T>
struct Completion {
  bool done = false;
  HRESULT result = E_FAIL;
  Ref<T> value;
};

template <>
struct Completion<void> {
  bool done = false;
  HRESULT result = E_FAIL;
};

template <class Interface, class T>
Ref<Interface> completion_handler(const GUID& iid, std::shared_ptr<Completion<T>> completion) {
  return Handler<Interface, HRESULT, T*>::make(iid, [completion](HRESULT hr, T* created) {
    completion->result = hr;
    completion->value = Ref<T>::share(created);
    completion->done = true;
    return S_OK;
  });
}

// The arguments an event handler interface's Invoke takes after the sender.
template <class Interface>
struct EventArgsOf;
template <class Interface, class Args>
struct EventArgsOf<HRESULT(STDMETHODCALLTYPE*)(Interface*, ICoreWebView2*, Args*)> {
  using Type = Args;
};

// Subscribes `on_event` to one event of the web view: `add` is the
// interface's add_* entry. `on_event` sees only events that name their
// sender and, where the event has arguments of its own, carry them.
template <class HandlerInterface, class Add, class OnEvent>
Status subscribe(ICoreWebView2* view, Add ICoreWebView2Vtbl::*add, const GUID& iid,
                 const char* failure, OnEvent on_event) {
  using Args = typename EventArgsOf<decltype(HandlerInterface::lpVtbl->Invoke)>::Type;
  auto handler = Handler<HandlerInterface, ICoreWebView2*, Args*>::make(
      iid, [on_event = std::move(on_event)](ICoreWebView2* sender, Args* args) {
        if (sender != nullptr && (args != nullptr || std::is_same_v<Args, IUnknown>)) {
          on_event(sender, args);
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  const HRESULT hr = (view->lpVtbl->*add)(view, handler.get(), &token);
  if (FAILED(hr)) return Error{std::string(failure) + ": " + hresult_text(hr)};
  return {};
}

// Dispatches messages until `completion` is done; its failure, or a missing
// result, as an error starting with `what`.
template <class T>
Status await(Win32App& app, const Completion<T>& completion, const char* what) {
  if (!app.wait_until([&completion] { return completion.done; })) {
    return Error{"the application is exiting"};
  }
  if (FAILED(completion.result))
    return Error{std::string(what) + ": " + hresult_text(completion.result)};
  if constexpr (!std::is_void_v<T>) {
    if (!completion.value) return Error{std::string(what) + ": no object came back"};
  }
  return {};
}

}  // namespace k7m::shell::win32
