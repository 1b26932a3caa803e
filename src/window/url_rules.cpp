#include "window/url_rules.h"

#include "build_config.h"
#include "shell/url.h"

namespace k7m {

std::optional<UrlView> split_url(std::string_view url) {
  const auto parts = shell::parse_url(url);
  if (!parts) return std::nullopt;
  UrlView view{parts->scheme, std::nullopt};
  if (!parts->host.empty()) view.host = parts->host;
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
