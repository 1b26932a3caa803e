#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "build_config.h"
#include "window/url_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto view = k7m::split_url(url);
  if (view) {
    // Whatever was extracted must lie inside the input.
    const char* begin = url.data();
    const char* end = begin + url.size();
    if (view->scheme.data() < begin || view->scheme.data() + view->scheme.size() > end) __builtin_trap();
    if (view->host && (view->host->data() < begin || view->host->data() + view->host->size() > end)) {
      __builtin_trap();
    }
  }
  // Allowed means https on exactly one of the two hosts, nothing else.
  if (k7m::is_allowed_url(url)) {
    if (!view || view->scheme != "https" || !view->host ||
        (*view->host != k7m::build::kServiceHost &&
         *view->host != "www." + std::string(k7m::build::kServiceHost))) {
      __builtin_trap();
    }
  }
  (void)k7m::navigation_verdict(url);
  return 0;
}
