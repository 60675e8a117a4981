// Events from the native side to the page. The window shell binds a sink; a
// failure to deliver is the sink's own affair and is never reported back.
#pragma once

#include <string_view>

namespace lib {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` with its JSON payload to every window.
  virtual void send(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace lib
