// Loaded into the console windows' web processes only. The console decides each navigation before
// its request leaves, but at that point the engine does not say whether the navigation is the
// page's own or a frame's. So the console hands its verdict on each navigation to another origin
// here first (`kJudge`: the address, and whether it must be asked about), and here, where the
// request is about to be sent, the page's own document is told from a frame's: its load has
// already made it the page's address. A document of the page that must be asked about is not
// sent; its address goes back to the console (`kAsk`), which asks the person. Frames load freely.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>

#include "shell/console_extension/console_messages.hpp"

namespace {

using Verdicts = std::map<std::string, bool>;  // address → must be asked about

constexpr char kVerdictsKey[] = "quibrelle-console-verdicts";

Verdicts& verdicts_of(WebKitWebPage* page) {
  auto* verdicts = static_cast<Verdicts*>(g_object_get_data(G_OBJECT(page), kVerdictsKey));
  if (verdicts == nullptr) {
    verdicts = new Verdicts;
    g_object_set_data_full(G_OBJECT(page), kVerdictsKey, verdicts, [](gpointer data) { delete static_cast<Verdicts*>(data); });
  }
  return *verdicts;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), quibrelle::console_messages::kJudge) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return FALSE;
  const char* address = nullptr;
  gboolean ask = FALSE;
  g_variant_get(parameters, "(&sb)", &address, &ask);
  // The latest verdict on an address stands.
  verdicts_of(page)[address] = ask != FALSE;
  // The console lets the navigation go on only once its verdict is here.
  webkit_user_message_send_reply(message, webkit_user_message_new(quibrelle::console_messages::kJudge, nullptr));
  return TRUE;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* address = webkit_uri_request_get_uri(request);
  if (address == nullptr) return FALSE;
  auto& verdicts = verdicts_of(page);
  auto it = verdicts.find(address);
  if (it == verdicts.end()) return FALSE;
  const bool ask = it->second;
  verdicts.erase(it);
  // A server's redirect answers a request that was let through.
  if (!ask || redirected != nullptr) return FALSE;
  if (g_strcmp0(webkit_web_page_get_uri(page), address) != 0) return FALSE;  // a frame's document
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(quibrelle::console_messages::kAsk, g_variant_new_string(address)), nullptr,
      nullptr, nullptr);
  // Not sent: the load fails where nothing can be fetched and the page stays as it was. (A request
  // cancelled outright would show an empty page instead.)
  webkit_uri_request_set_uri(request, quibrelle::console_messages::kHeldAddress);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
