/*
 * Escapes text for URLs one byte at a time, so UTF-8 needs no decoding: "é" (C3 A9) becomes
 * "%C3%A9".
 */
#include "backend/path_encoding.hpp"

namespace korvane::backend {

namespace {

// Plain ranges instead of isalnum, whose answer depends on the locale.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string encode_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// Differs from encode_segment in three bytes: "~" is escaped here, "*" is kept, and a space
// becomes "+" instead of "%20".
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

}  // namespace korvane::backend
