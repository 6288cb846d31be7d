/*
 * Prints the program's name and version and returns 0 whatever the arguments; a version flag only
 * ends the scan early.
 */
#include "lib.hpp"

#include <cstdio>
#include <string_view>

namespace korvane {

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("korvane %s\n", KORVANE_VERSION);
      return 0;
    }
  }
  std::printf("korvane %s\n", KORVANE_VERSION);
  return 0;
}

}  // namespace korvane
