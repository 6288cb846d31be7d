#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// An echo of a caller's input is short whatever the input, and is cut on a
// character boundary; the two-ended form keeps a message's reason.
TEST(Excerpt, CutsLongInputOnACharacterBoundary) {
  const std::string big(10 << 20, 'a');
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(big), std::string(200, 'a') + "\xE2\x80\xA6");
  // "é" is two bytes: a cut inside it backs off to before it.
  EXPECT_EQ(excerpt(std::string(199, 'a') + "\xC3\xA9" + "zzz"), std::string(199, 'a') + "\xE2\x80\xA6");

  const std::string git = "cannot change to '" + big + "': No such file or directory";
  const std::string cut = excerpt_ends(git);
  EXPECT_LE(cut.size(), 2 * kExcerptBytes + 3);
  EXPECT_EQ(cut.rfind("cannot change to 'aaa", 0), 0u);
  EXPECT_TRUE(cut.ends_with("': No such file or directory")) << cut;
  EXPECT_EQ(excerpt_ends("as it is"), "as it is");
}

}  // namespace
}  // namespace korvane
