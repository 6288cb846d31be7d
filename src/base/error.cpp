#include "base/error.hpp"

#include <cstring>

namespace korvane {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, err));
  e.os_errno_ = err;
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

const std::string& Error::root() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::chain() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Error::message_with_os_cause() const {
  if (os_errno_ != 0 && chain_.size() > 1) return message() + ": " + root();
  return message();
}

}  // namespace korvane
