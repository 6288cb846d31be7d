// Text for a POSIX shell to read back as one word, for the few places that
// write shell text (the managed hook's script and its settings command).
#pragma once

#include <string>
#include <string_view>

namespace korvane::shell_text {

// `text` in single quotes, each single quote inside written as '\''.
std::string quote(std::string_view text);

}  // namespace korvane::shell_text
