// Logins for a proxy that asks for one (HTTP 407), for a web engine that
// leaves the asking to the application (Qt WebEngine). Kept here are the
// decisions around the prompt, which a backend only shows: a login given
// once is used again without asking for the rest of the run, it lives in
// memory only and goes with the process, a proxy that refuses a login
// within one load gets the user asked again instead of the same login
// sent in a loop, and how the prompt is worded.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace k7m::shell {

struct ProxyLogin {
  std::string user;
  std::string password;
};

// The prompt, worded. The password is never part of it.
struct ProxyLoginPrompt {
  std::string title;
  std::string message;
  std::string user_label;
  std::string password_label;
  std::string accept_label;
  std::string cancel_label;
};

// `refused`: the proxy did not take the login given for this load.
ProxyLoginPrompt proxy_login_prompt(const std::string& proxy_host, bool refused);

class ProxyLogins {
 public:
  // Shows the prompt and waits for the user; nothing when the user
  // cancelled. `refused` as for proxy_login_prompt.
  using Ask = std::function<std::optional<ProxyLogin>(const std::string& proxy_host, bool refused)>;

  // The engine needs a login for `proxy_host` in the current load. Nothing
  // means going without one: the engine then cancels the request.
  std::optional<ProxyLogin> login_for(const std::string& proxy_host, const Ask& ask);
  // A new top-level load starts: what was given so far was taken, or was
  // never asked for again.
  void load_started();

 private:
  std::map<std::string, ProxyLogin> remembered_;
  // Proxies given a login in the current load: a second question from one
  // of them is its refusal.
  std::set<std::string> given_in_load_;
  bool asking_ = false;
};

}  // namespace k7m::shell
