/*
 * Serves the embedded page files for the zub scheme. respond() maps a URI to a SchemeReply that
 * starts as a plain-text 404 with the policy attached. The reply becomes 200 only when the path
 * names an embedded file that decodes. on_request turns that reply into a WebKit response with its
 * status, content type and Content-Security-Policy header, and register_scheme installs on_request
 * and marks the scheme secure and CORS-enabled.
 */
#include "shell/scheme.h"

#include <webkit2/webkit2.h>

#include "embed/embedded.h"
#include "shell/identity.h"
#include "shell/navigation.h"

namespace shell {

SchemeReply respond(std::string_view uri) {
  SchemeReply r;
  r.type = "text/plain";
  r.body = "not found";
  r.content_security_policy = std::string(kContentSecurityPolicy);
  if (!is_own_page(uri)) return r;
  std::string_view path = uri.substr(std::string_view("zub://localhost").size());
  // Cuts at the first ? or #, giving "/index.html"; the lookup is exact, so "/", "//index.html" or
  // percent-encoded names find nothing.
  path = path.substr(0, path.find_first_of("?#"));
  const embed::EmbeddedFile* f = embed::find(path);
  if (!f) return r;
  auto data = embed::decode(*f);
  if (!data.ok()) {
    // A listed file that fails to decode gives a 500 carrying the decode message, still typed
    // text/plain.
    r.status = 500;
    r.body = data.error().message();
    return r;
  }
  r.status = 200;
  r.type = std::string(f->type);
  r.body = std::move(*data);
  return r;
}

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer) {
  SchemeReply reply = respond(webkit_uri_scheme_request_get_uri(request));
  const gsize size = reply.body.size();
  // The body is copied into GBytes, so the stream does not depend on `reply`, which ends with this
  // function.
  GBytes* bytes = g_bytes_new(reply.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // The reason phrase follows the status; a 500 gets "Error".
  webkit_uri_scheme_response_set_status(response, reply.status,
                                        reply.status == 200 ? "OK" : reply.status == 404 ? "Not Found" : "Error");
  webkit_uri_scheme_response_set_content_type(response, reply.type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", reply.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // module scripts are fetched in CORS mode, even from the page's own origin
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell
