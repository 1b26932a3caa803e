#include "shell/common/browser.h"

#include "shell/url.h"
#include "shell/log.h"

namespace k7m::shell {

bool is_http_or_https(std::string_view url) {
  const auto parts = parse_url(url);
  return parts && (equal_ignoring_ascii_case(parts->scheme, "http") ||
                   equal_ignoring_ascii_case(parts->scheme, "https"));
}

namespace {

class WebOnlyOpener final : public UrlOpener {
 public:
  explicit WebOnlyOpener(std::unique_ptr<UrlOpener> native) : native_(std::move(native)) {}
  Status open_url(const std::string& url) override {
    if (!is_http_or_https(url)) return Error{"only http and https URLs are opened"};
    return native_->open_url(url);
  }

 private:
  std::unique_ptr<UrlOpener> native_;
};

}  // namespace

std::unique_ptr<UrlOpener> web_only(std::unique_ptr<UrlOpener> native) {
  if (!native) return nullptr;
  return std::make_unique<WebOnlyOpener>(std::move(native));
}

void open_in_browser(UrlOpener& opener, const std::string& url) {
  const Status opened = opener.open_url(url);
  if (!opened) report_browser_failure(url, opened.error());
}

void report_browser_failure(const std::string& url, const std::string& error) {
  log_line("cannot open " + loggable_url(url) + " in the browser: " + error);
}

}  // namespace k7m::shell
