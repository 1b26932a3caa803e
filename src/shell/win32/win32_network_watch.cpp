#include "shell/win32/win32_network_watch.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <utility>

namespace k7m::shell::win32 {
namespace {

// From netioapi.h of the Windows SDK (10.0.19041), which mingw-w64 lacks.
// https://learn.microsoft.com/windows/win32/api/netioapi/nf-netioapi-notifynetworkconnectivityhintchange
enum ConnectivityLevel {
  kLevelUnknown = 0,
  kLevelNone = 1,
  kLevelLocalAccess = 2,
  kLevelInternetAccess = 3,
  kLevelConstrainedInternetAccess = 4,
  kLevelHidden = 5,
};
struct ConnectivityHint {
  int level;  // NL_NETWORK_CONNECTIVITY_LEVEL_HINT
  int cost;   // NL_NETWORK_CONNECTIVITY_COST_HINT
  BOOLEAN approaching_data_limit;
  BOOLEAN over_data_limit;
  BOOLEAN roaming;
};
using HintCallback = void(WINAPI*)(void* context, ConnectivityHint hint);
using NotifyHintChange = LONG(WINAPI*)(HintCallback callback, void* context, BOOLEAN initial,
                                       HANDLE* handle);
using CancelNotify = LONG(WINAPI*)(HANDLE handle);

class HintWatch final : public NetworkWatch {
 public:
  HintWatch(std::function<void()> on_change, CancelNotify cancel)
      : on_change_(std::move(on_change)), cancel_(cancel) {}
  ~HintWatch() override {
    // Returns once no callback runs any more.
    // https://learn.microsoft.com/windows/win32/api/netioapi/nf-netioapi-cancelmibchangenotify2
    if (handle_ != nullptr) cancel_(handle_);
  }

  static void WINAPI changed(void* context, ConnectivityHint hint) {
    if (hint.level == kLevelNone) return;
    static_cast<HintWatch*>(context)->on_change_();
  }

  HANDLE handle_ = nullptr;

 private:
  std::function<void()> on_change_;
  CancelNotify cancel_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> watch_network(std::function<void()> on_change) {
  // Looked up at run time: the program starts on systems without it.
  HMODULE iphlpapi = ::LoadLibraryW(L"iphlpapi.dll");
  if (iphlpapi == nullptr) return Error{"iphlpapi.dll is missing"};
  const auto notify = reinterpret_cast<NotifyHintChange>(
      reinterpret_cast<void*>(::GetProcAddress(iphlpapi, "NotifyNetworkConnectivityHintChange")));
  const auto cancel = reinterpret_cast<CancelNotify>(
      reinterpret_cast<void*>(::GetProcAddress(iphlpapi, "CancelMibChangeNotify2")));
  if (notify == nullptr || cancel == nullptr) {
    return Error{"this system sends no notice of connectivity changes"};
  }
  auto watch = std::make_unique<HintWatch>(std::move(on_change), cancel);
  const LONG status = notify(&HintWatch::changed, watch.get(), FALSE, &watch->handle_);
  if (status != 0) {
    watch->handle_ = nullptr;
    return Error{"cannot watch the connectivity: status " + std::to_string(status)};
  }
  return std::unique_ptr<NetworkWatch>(std::move(watch));
}

}  // namespace k7m::shell::win32
