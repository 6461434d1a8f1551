#pragma once
// What a station login hands back when it fails: the message for the user, and whether the site
// refused the account. A refused login is not tried again soon: the site would refuse it again,
// and every try spends the login allowance that sites keep per client address.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quibrelle {

struct LoginFailure {
  LoginFailure(std::string text, bool refused_by_site = false) : message(std::move(text)), refused(refused_by_site) {}
  LoginFailure(const char* text) : message(text) {}

  std::string message;
  // The site answered the login and did not sign the account in: wrong credentials, a disabled
  // account, a second factor or a captcha required, the request refused with a 4xx status, or a
  // reply no second try would change. Transport errors, time-outs and 5xx replies are not refusals.
  bool refused = false;

  friend bool operator==(const LoginFailure& failure, std::string_view text) { return failure.message == text; }
  friend std::ostream& operator<<(std::ostream& out, const LoginFailure& failure) {
    return out << failure.message << (failure.refused ? " (refused)" : "");
  }
};

template <class T>
using LoginResult = std::expected<T, LoginFailure>;

// A failure the site decided: see LoginFailure::refused.
inline std::unexpected<LoginFailure> refuse(std::string message) {
  return std::unexpected(LoginFailure(std::move(message), true));
}

}  // namespace quibrelle
