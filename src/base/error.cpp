/*
 * Renders and shortens error text. A chain is stored innermost first, so the cause sits at its
 * front and the newest context at its back, and rendering walks it backwards. Shortening counts
 * bytes but cuts between UTF-8 characters.
 */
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

std::string excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // With max 5 and a two-byte character at bytes 4 and 5, the cut steps back to 4.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string excerpt_ends(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t head = max * 2 / 3;
  // For 1000 bytes and max 400, head is 266 and tail 866, keeping 266 + 134 bytes.
  std::size_t tail = text.size() - (max - head);
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return std::string(text.substr(0, head)) + "\xE2\x80\xA6" + std::string(text.substr(tail));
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
  // A lone message is its own root and would otherwise appear twice.
  if (os_errno_ != 0 && chain_.size() > 1) return message() + ": " + root();
  return message();
}

}  // namespace korvane
