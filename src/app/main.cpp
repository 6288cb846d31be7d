#include <unistd.h>

#include <cstdio>

#include "app/lib.hpp"

int main(int argc, char** argv) {
  int code = korvane::run(argc, argv);
  // Tasks may still be running on the task pool: end the process here
  // rather than destroy what they use.
  std::fflush(nullptr);
  ::_exit(code);
}
