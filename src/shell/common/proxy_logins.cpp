#include "shell/common/proxy_logins.h"

#include <utility>

namespace k7m::shell {

ProxyLoginPrompt proxy_login_prompt(const std::string& proxy_host, bool refused) {
  ProxyLoginPrompt prompt;
  prompt.title = "Вход на прокси-сервер";
  prompt.message = refused ? "Прокси-сервер " + proxy_host +
                                 " не принял имя пользователя или пароль. Попробуйте ещё раз."
                           : "Прокси-сервер " + proxy_host +
                                 " просит имя пользователя и пароль.";
  prompt.user_label = "Имя пользователя";
  prompt.password_label = "Пароль";
  prompt.accept_label = "Войти";
  prompt.cancel_label = "Отмена";
  return prompt;
}

std::optional<ProxyLogin> ProxyLogins::login_for(const std::string& proxy_host, const Ask& ask) {
  // Another request while the prompt is open (the engine runs on while the
  // dialog waits): it goes without, rather than a second dialog over the
  // first; the answer to the first serves the requests after it.
  if (asking_) return std::nullopt;
  const bool refused = given_in_load_.count(proxy_host) != 0;
  if (refused) {
    remembered_.erase(proxy_host);
  } else if (auto it = remembered_.find(proxy_host); it != remembered_.end()) {
    given_in_load_.insert(proxy_host);
    return it->second;
  }
  asking_ = true;
  std::optional<ProxyLogin> answer = ask ? ask(proxy_host, refused) : std::nullopt;
  asking_ = false;
  // A cancel remembers nothing: the next load asks again.
  if (!answer) return std::nullopt;
  remembered_[proxy_host] = *answer;
  given_in_load_.insert(proxy_host);
  return answer;
}

void ProxyLogins::load_started() { given_in_load_.clear(); }

}  // namespace k7m::shell
