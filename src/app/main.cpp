#include <unistd.h>

#include <cstdio>

#include "app/lib.hpp"
#include "base/process.hpp"

int main(int argc, char** argv) {
  int code = korvane::run(argc, argv);
  // Tasks may still be running on the task pool: end the process here
  // rather than destroy what they use.
  std::fflush(nullptr);
  // What the children started (a probe's own children) ends with the app.
  korvane::process::end_owned_groups();
  ::_exit(code);
}
