// The invite-link scan over clipboard-sized texts. A clipboard can hold
// megabytes, and the scan runs on the main thread when the user picks
// "join", so it must stay linear whatever the text looks like.
#include <benchmark/benchmark.h>

#include <string>

#include "build_config.h"
#include "tray/invite_link.h"

namespace {

constexpr std::size_t kTenMegabytes = 10u << 20;
const std::string kCode = "abcdefghijklmnopqrstuvwxyzAB09_-";

std::string repeat_to_size(const std::string& unit) {
  std::string text;
  text.reserve(kTenMegabytes + unit.size());
  while (text.size() < kTenMegabytes) text += unit;
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto code = k7m::find_room_code(text);
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Plain prose with no host in it at all.
void BM_NoHost(benchmark::State& state) {
  static const std::string text = repeat_to_size("Встреча в четверг, ссылка будет позже. ");
  run(state, text);
}

// The worst case for this scan: every position starts a host and almost a
// whole link, and the one real link sits at the very end.
void BM_NearMissesThenLink(benchmark::State& state) {
  static const std::string text = [] {
    const std::string host(k7m::build::kServiceHost);
    std::string t = repeat_to_size(host + "/voice/#" + kCode.substr(1) + "!");
    return t + host + "/voice/#" + kCode;
  }();
  run(state, text);
}

// Hosts back to back with nothing after them.
void BM_HostsOnly(benchmark::State& state) {
  static const std::string text = repeat_to_size(std::string(k7m::build::kServiceHost));
  run(state, text);
}

}  // namespace

BENCHMARK(BM_NoHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NearMissesThenLink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsOnly)->Unit(benchmark::kMillisecond);
