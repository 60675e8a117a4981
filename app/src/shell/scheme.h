// The page's own URI scheme "zub": serves the embedded files of the page and
// nothing else, each with its content type and the page's content-security
// policy; everything else is a 404.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

struct SchemeReply {
  int status = 404;
  std::string type;  // content type
  std::string body;
  // Sent with every answer, errors included.
  std::string content_security_policy;
};

// The answer to a request for `uri` (a full "zub://localhost/..." address;
// query and fragment are ignored).
SchemeReply respond(std::string_view uri);

// Registers the scheme on `context`, marked secure, and answers every request
// with respond() and the Content-Security-Policy header. Main thread only.
void register_scheme(WebKitWebContext* context);

}  // namespace shell
