#include "window/url_rules.h"

#include "build_config.h"

namespace k7m {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<UrlView> split_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlView view{url.substr(0, colon), std::nullopt};

  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return view;
  rest.remove_prefix(2);
  // A backslash ends the authority too: browsers read it as a slash in
  // http(s) URLs, so treating it otherwise would let "a.test\@k7m..." pass.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return view;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (!host.empty()) view.host = host;
  return view;
}

bool is_allowed_url(std::string_view url) {
  const auto view = split_url(url);
  if (!view || view->scheme != "https" || !view->host) return false;
  for (std::string_view host : build::kAllowedHosts) {
    if (*view->host == host) return true;
  }
  return false;
}

NavigationVerdict navigation_verdict(std::string_view url) {
  const auto view = split_url(url);
  if (!view) return NavigationVerdict::Drop;
  if (view->scheme == "http" || view->scheme == "https") {
    return is_allowed_url(url) ? NavigationVerdict::Proceed : NavigationVerdict::OpenInBrowser;
  }
  // A blob: URL carries the origin of the document that made it, so a frame
  // of another site could put its own content into the meeting window
  // through one; only the service's own blobs may load at top level.
  if (view->scheme == "blob") {
    return is_allowed_url(url.substr(view->scheme.size() + 1)) ? NavigationVerdict::Proceed
                                                              : NavigationVerdict::Drop;
  }
  // A javascript: URL runs in the document it targets; the engine keeps it
  // there, and it replaces nothing.
  if (view->scheme == "javascript") return NavigationVerdict::Proceed;
  // about:, data:, file:, the shell's own scheme and everything else: no
  // page the meeting window should show.
  return NavigationVerdict::Drop;
}

shell::PermissionAnswer permission_answer(shell::PermissionKind kind, std::string_view url) {
  using shell::PermissionKind;
  if ((kind == PermissionKind::Microphone || kind == PermissionKind::Camera) &&
      is_allowed_url(url)) {
    return shell::PermissionAnswer::Allow;
  }
  return shell::PermissionAnswer::Default;
}

}  // namespace k7m
