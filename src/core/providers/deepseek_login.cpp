// DeepSeek account login: the platform's own login first (its address has moved between versions,
// so three candidate paths are tried), then the chat site's login, whose token is only accepted
// once the platform has taken it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/net/data_request.hpp"
#include "core/net/http_client.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/deepseek_text.hpp"

namespace quibrelle::providers::deepseek {
namespace {

// Exchanges a login name and password for a token the platform accepts and a name to display.
// login tries login_platform and, if that fails, login_chat, whose token is returned only after
// fetch_platform_summary has succeeded with it. Each of the two opens the sign-in page before it
// posts the password, on one client with a cookie jar, so the page's cookies go along with the
// post. Replies are read as typed envelopes; the platform login also searches the plain JSON when
// those yield no token. The paths here are tried in array order.
constexpr std::array<std::string_view, 3> kPlatformLoginPaths = {"/auth-api/v0/users", "/auth-api/v0/users/login",
                                                                 "/api/v0/users/login"};

bool is_success(int status) { return status >= 200 && status <= 299; }

bool blank(std::string_view text) { return detail::trim_ws(text).empty(); }

// Only the test trims: a text that is not blank comes back with its surrounding blanks.
std::string first_non_blank(const std::string& text, std::string_view fallback) {
  return blank(text) ? std::string(fallback) : text;
}

// A session of one login attempt: one client with its own cookie jar.
Result<http::Client> attempt_client(const DeepseekEndpoints& endpoints) {
  // Without the jar the cookies from open_sign_in_page would be lost before post_login. A new
  // client for each login keeps the platform's and the chat site's cookies apart.
  return http::Client::create(http::ClientOptions{.timeout = endpoints.timeout, .cookie_jar = true});
}

// The status is not looked at: even a 404 page lets the login go on. Only a request that fails to
// get a reply ends it.
Status open_sign_in_page(http::Client& client, const std::string& origin) {
  http::Request page;
  page.url = origin + "/sign_in";
  page.headers = detail::sign_in_page_headers();
  // Only the cookies it sets matter: its body is dropped unread.
  page.body_unread = true;
  auto reply = client.send(page);
  if (!reply) return fail(reply.error());
  return {};
}

// A reply with any status is handed back, so the caller has to check it.
Result<http::Response> post_login(http::Client& client, std::string url, http::Headers headers, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  // The body holds the password: it never follows a redirect to another origin.
  request.same_origin_redirects_only = true;
  return client.send(request);
}

// Gives null when v is no object or lacks the key; a member that is present with a JSON null gives
// a pointer to that null. The pointer refers into v and must not outlive it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Stops at the first missing step. A text or number in the middle of the path also ends in null,
// because member accepts only objects.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* cur = &v;
  for (std::string_view key : keys) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// A token is a string of at least 11 bytes once trimmed.
std::optional<std::string> token_text(const Json* v) {
  // Accepts null so that the result of at_path can be passed straight in. The type test must come
  // before get_ref, which throws for a value that is not a string.
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = detail::trim_ws(v->get_ref<const std::string&>());
  // Counted after trimming: ten letters between blanks are refused, eleven are accepted. This
  // keeps short texts that happen to sit under "token" from being taken for one.
  if (t.size() < 11) return std::nullopt;
  return std::string(t);
}

}  // namespace

namespace detail {

// What a browser sends for the sign-in page; its only use is the cookies it sets.
http::Headers sign_in_page_headers() {
  return {
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"accept-language", "zh-CN,zh;q=0.9"},
      {"cache-control", "no-store"},
      {"pragma", "no-cache"},
      {"user-agent", std::string(kUserAgent)},
  };
}

// origin must come without a trailing slash, as trim_origin leaves it; the referer is then exactly
// the page that open_sign_in_page requested.
http::Headers platform_login_headers(const std::string& origin) {
  return {
      {"accept", "*/*"},
      {"content-type", "application/json"},
      {"origin", origin},
      {"referer", origin + "/sign_in"},
      {"x-app-version", "1.0.0"},
      {"user-agent", std::string(kUserAgent)},
  };
}

// Kept apart from the platform's headers because the values differ: x-app-version is 2.0.0 here
// and 1.0.0 there.
http::Headers chat_login_headers(const std::string& origin) {
  return {
      {"accept", "*/*"},
      {"content-type", "application/json"},
      {"origin", origin},
      {"referer", origin + "/sign_in"},
      {"x-client-locale", "zh_CN"},
      {"x-client-platform", "web"},
      {"x-client-version", "2.0.0"},
      {"x-app-version", "2.0.0"},
      {"x-client-timezone-offset", "28800"},
      {"user-agent", std::string(kUserAgent)},
  };
}

// Members in ascending key order, every value a string, written compactly.
std::string login_body(std::string_view login_name, std::string_view password, const std::string& device_id) {
  const LoginUsername name = normalize_login_username(login_name);
  Json body = Json::object();
  // The members are also added in ascending order, so the text comes out the same whether the JSON
  // type sorts its keys or keeps their order of insertion.
  body["area_code"] = name.area_code;
  body["device_id"] = device_id;
  // Whichever of email and mobile was not given is sent as an empty string, not left out.
  body["email"] = name.email;
  body["mobile"] = name.mobile;
  body["os"] = "web";
  body["password"] = std::string(password);
  // Compact, with non-ASCII characters left as UTF-8. The replace handler turns invalid bytes in
  // the name or password into U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace detail

LoginUsername normalize_login_username(std::string_view login_name) {
  const std::string_view t = detail::trim_ws(login_name);
  LoginUsername out;
  if (t.find('@') != std::string_view::npos) {
    out.email = std::string(t);
    return out;
  }
  if (t.starts_with('+')) {
    std::size_t end = 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // At least one digit must follow the plus. "+abc" has none and goes on to the default below:
    // mobile "+abc", area code "+86".
    if (end > 1) {
      // For "+1-555" the loop stops at index 2, so the area code is "+1"; the rest, "-555", loses
      // its one dash and leaves "555". Blanks on either side of the dash are dropped too.
      std::string_view rest = detail::trim_ws(t.substr(end));
      if (rest.starts_with('-')) rest = detail::trim_ws(rest.substr(1));
      out.mobile = std::string(rest);
      out.area_code = std::string(t.substr(0, end));
      return out;
    }
  }
  // A number without an area code is taken as a mainland China one.
  out.mobile = std::string(t);
  out.area_code = "+86";
  return out;
}

std::string random_device_id() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success with exactly 1; 0 and -1 both mean that the bytes cannot be used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failed; a device id must still be unpredictable, so fall back to
    // the kernel's generator directly.
    std::random_device rd;
    // Each call gives a whole unsigned int, of which the low 8 bits are kept.
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::array<unsigned char, 45> text{};  // 4 * ceil(32 / 3) characters and a terminating zero
  // Returns the length without the terminating zero. The 32 bytes make 10 groups of three and one
  // of two, so n is 11 x 4 = 44 and the text ends in a single "=".
  const int n = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

// Takes the first that is not blank: profile name, email, mobile number, id, then the fixed name.
// All but the id are returned trimmed.
std::string login_display_name(const LoginUser& user) {
  if (user.id_profile) {
    std::string_view name = detail::trim_ws(user.id_profile->name);
    if (!name.empty()) return std::string(name);
  }
  if (std::string_view email = detail::trim_ws(user.email); !email.empty()) return std::string(email);
  if (std::string_view mobile = detail::trim_ws(user.mobile_number); !mobile.empty()) return std::string(mobile);
  if (!blank(user.id)) return user.id;
  return "DeepSeek";
}

std::optional<std::string> walk(const Json& value) {
  // Depth first, without recursion: each frame is a value and the key it sits under (none for the
  // top value and for array elements).
  struct Frame {
    // Points at the key inside the document, as value does, so no text is copied; the caller's
    // document outlives the search.
    const std::string* key;
    const Json* value;
  };
  std::vector<Frame> stack{{nullptr, &value}};
  while (!stack.empty()) {
    // A copy, because pop_back destroys the element and the pushes below may move the whole stack.
    Frame f = stack.back();
    stack.pop_back();
    // A "token" that does not qualify is still searched like any other value, so {"token":
    // {"token": "abcdefghijk"}} yields the inner text.
    if (f.key && *f.key == "token") {
      if (auto t = token_text(f.value)) return t;
    }
    if (f.value->is_array()) {
      // Pushed last to first, so that the first element is on top of the stack and is visited
      // first.
      for (auto it = f.value->rbegin(); it != f.value->rend(); ++it) stack.push_back({nullptr, &*it});
    } else if (f.value->is_object()) {
      std::vector<Frame> members;
      members.reserve(f.value->size());
      for (auto it = f.value->begin(); it != f.value->end(); ++it) members.push_back({&it.key(), &it.value()});
      // Ascending byte order of the keys, whatever order the reply used.
      std::sort(members.begin(), members.end(), [](const Frame& a, const Frame& b) { return *a.key < *b.key; });
      // Reversed for the same reason: for the keys "b" and "a", "a" is popped first and everything
      // under it is searched before "b". The result therefore does not depend on the member order
      // of the reply.
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(*it);
    }
  }
  return std::nullopt;
}

std::optional<DeepSeekLoginResult> extract_token_and_name_from_json(const Json& reply) {
  // Tried from the most specific place to the most general.
  const std::initializer_list<std::string_view> paths[] = {
      {"data", "biz_data", "user", "token"}, {"data", "biz_data", "token"}, {"data", "token"}, {"token"}};
  for (const auto& path : paths) {
    // A missing or too short token only moves on to the next path.
    if (auto token = token_text(at_path(reply, path))) {
      std::string name = "DeepSeek";
      // The name is looked up in this one place whichever path gave the token; when it is missing,
      // blank or not a string, "DeepSeek" stays.
      const Json* profile_name = at_path(reply, {"data", "biz_data", "user", "id_profile", "name"});
      if (profile_name && profile_name->is_string()) {
        std::string_view trimmed = detail::trim_ws(profile_name->get_ref<const std::string&>());
        if (!trimmed.empty()) name = std::string(trimmed);
      }
      return DeepSeekLoginResult{std::move(*token), std::move(name)};
    }
  }
  // The last resort takes a token from anywhere in the reply, so no name can be tied to it.
  if (auto token = walk(reply)) return DeepSeekLoginResult{std::move(*token), "DeepSeek"};
  return std::nullopt;
}

Result<DeepSeekLoginResult> login_platform(std::string_view login_name, std::string_view password,
                                           const DeepseekEndpoints& endpoints) {
  auto client = attempt_client(endpoints);
  if (!client) return fail(client.error());
  const std::string origin = detail::trim_origin(endpoints.platform_origin);
  if (auto page = open_sign_in_page(*client, origin); !page) return fail(page.error());

  // Built once, so that all three paths see the same device id.
  const std::string body = detail::login_body(login_name, password, random_device_id());
  // Holds the failure of the path tried last; earlier ones are overwritten.
  std::string latest_error;
  for (std::string_view path : kPlatformLoginPaths) {
    const std::string url = origin + std::string(path);
    auto reply = post_login(*client, url, detail::platform_login_headers(origin), body);
    // No reply at all ends the platform login at once, while a reply that refuses moves on to the
    // next path.
    if (!reply) return fail(reply.error());
    if (!is_success(reply->status)) {
      latest_error = login_status_error(reply->status, url, reply->body);
      continue;
    }

    // A reply that does not fit the typed envelope is no failure yet: it goes on to the generic
    // search below.
    if (auto envelope = read_login_envelope(reply->body)) {
      if (envelope->code != 0) {
        latest_error = first_non_blank(envelope->msg, "DeepSeek 平台登录失败");
        continue;
      }
      // With code 0 this path has answered as the right one, so a missing part ends the platform
      // login, whereas the nonzero codes around it go on to the next path.
      if (!envelope->data) return fail("DeepSeek 平台登录失败：响应缺少 data");
      const LoginEnvelopeData& data = *envelope->data;
      if (data.biz_code != 0) {
        latest_error = first_non_blank(data.biz_msg, "DeepSeek 平台登录失败");
        continue;
      }
      if (!data.biz_data) return fail("DeepSeek 平台登录失败：响应缺少 biz_data");
      const LoginBizData& biz = *data.biz_data;
      if (biz.code != 0) {
        latest_error = first_non_blank(biz.msg, "DeepSeek 平台登录失败");
        continue;
      }
      if (!biz.user) return fail("DeepSeek 平台登录失败：响应缺少 user");
      if (!blank(biz.user->token)) return DeepSeekLoginResult{biz.user->token, login_display_name(*biz.user)};
      // A blank token in the typed reply: the token may sit elsewhere in the reply.
    }

    // Reads the same body again without a fixed shape, within a size limit, for replies whose
    // token sits somewhere else.
    auto generic = parse_json(reply->body, JsonParseOptions{.max_cost_bytes = kMaxReplyDocumentBytes});
    if (!generic) {
      latest_error = detail::parse_failure("解析 DeepSeek 平台登录响应失败: ", generic.error(), reply->body);
      continue;
    }
    if (auto found = extract_token_and_name_from_json(*generic)) return std::move(*found);
    latest_error = "DeepSeek 平台登录失败：无法从响应提取 token\n响应前200字符: " + body_excerpt(reply->body);
  }
  // The fixed text stands in when the last failure left an empty message.
  return fail(latest_error.empty() ? std::string("DeepSeek 平台登录失败") : latest_error);
}

// Stricter than the platform login: there is one path, every failure returns at once, and the
// token is taken only from the typed envelope.
Result<DeepSeekLoginResult> login_chat(std::string_view login_name, std::string_view password,
                                       const DeepseekEndpoints& endpoints) {
  auto client = attempt_client(endpoints);
  if (!client) return fail(client.error());
  const std::string origin = detail::trim_origin(endpoints.chat_origin);
  if (auto page = open_sign_in_page(*client, origin); !page) return fail(page.error());

  const std::string url = origin + "/api/v0/users/login";
  // A new device id is drawn here; the one from the platform login is not reused.
  auto reply = post_login(*client, url, detail::chat_login_headers(origin), detail::login_body(login_name, password, random_device_id()));
  if (!reply) return fail(reply.error());
  if (!is_success(reply->status)) return fail(login_status_error(reply->status, url, reply->body));

  auto envelope = read_login_envelope(reply->body);
  if (!envelope) {
    return fail(detail::parse_failure("解析 DeepSeek 登录响应失败: ", envelope.error(), reply->body));
  }
  if (envelope->code != 0) return fail(first_non_blank(envelope->msg, "DeepSeek 登录失败"));
  if (!envelope->data) return fail("DeepSeek 登录失败：响应缺少 data");
  const LoginEnvelopeData& data = *envelope->data;
  if (data.biz_code != 0) return fail(first_non_blank(data.biz_msg, "DeepSeek 登录失败"));
  if (!data.biz_data) return fail("DeepSeek 登录失败：响应缺少 biz_data");
  const LoginBizData& biz = *data.biz_data;
  if (biz.code != 0) return fail(first_non_blank(biz.msg, "DeepSeek 登录失败"));
  if (!biz.user) return fail("DeepSeek 登录失败：响应缺少 user");
  if (blank(biz.user->token)) return fail("DeepSeek 登录失败：未返回 token");
  return DeepSeekLoginResult{biz.user->token, login_display_name(*biz.user)};
}

Result<DeepSeekLoginResult> login(std::string_view login_name, std::string_view password,
                                  const DeepseekEndpoints& endpoints) {
  if (auto platform = login_platform(login_name, password, endpoints)) return platform;
  // Why the platform refused does not matter: the chat site's outcome decides what the user reads.
  auto chat = login_chat(login_name, password, endpoints);
  if (!chat) return chat;

  // A chat token is of use only if the platform takes it, so it is tried on the account summary,
  // at the cost of one more request. The summary itself is discarded.
  auto check = fetch_platform_summary(chat->token, endpoints);
  if (check) return chat;
  // The error text is all there is to go by: the words for a refused token get advice of their
  // own.
  if (detail::mentions_rejected_token(check.error())) {
    return fail("DeepSeek 登录成功但平台鉴权失败：" + detail::host_of(endpoints.chat_origin) + " 的 token 不能直接用于 " +
                detail::host_of(endpoints.platform_origin) + "。\n请使用 DeepSeek 平台账号登录（或改用 API Key 模式）。");
  }
  // Other failures of the check, such as a time-out, are reported as they are, and the chat token
  // is not returned.
  return fail(check.error());
}

}  // namespace quibrelle::providers::deepseek
