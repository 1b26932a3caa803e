#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "build_config.h"
#include "tray/invite_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto code = k7m::find_room_code(text);
  if (code) {
    // The code must be a valid room code taken from the input, right after
    // "<host>/voice#" or "<host>/voice/#".
    if (!k7m::is_room_code(*code)) __builtin_trap();
    const std::size_t at = static_cast<std::size_t>(code->data() - text.data());
    if (at > text.size() || text.substr(at, code->size()) != *code) __builtin_trap();
    const std::string_view before = text.substr(0, at);
    const std::string host(k7m::build::kServiceHost);
    if (!before.ends_with(host + "/voice#") && !before.ends_with(host + "/voice/#")) {
      __builtin_trap();
    }
  }
  // On small inputs a regular-expression engine is the reference for which
  // match is the leftmost; it recurses too deeply to trust on large ones.
  if (size <= 2048) {
    std::string pattern;
    for (char c : std::string(k7m::build::kServiceHost)) {
      pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    }
    pattern += "/voice/?#([A-Za-z0-9_-]{32})";
    static const std::regex re(pattern);
    std::match_results<std::string_view::const_iterator> m;
    const bool found = std::regex_search(text.begin(), text.end(), m, re);
    if (found != code.has_value()) __builtin_trap();
    if (found && m[1].str() != std::string(*code)) __builtin_trap();
  }
  return 0;
}
