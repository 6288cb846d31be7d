// Events from native code to the web pages.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane {

// Sends named page events ("korvane://bridge", "tray://open-settings", ...)
// with a JSON payload to every window. Implementations may be called from any
// thread; the desktop shell delivers on its own thread.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
};

}  // namespace korvane
