#include "base/free_memory.hpp"

#include <malloc.h>

#include <mutex>

namespace korvane {

void return_free_memory() {
  static std::mutex turns;
  std::lock_guard<std::mutex> turn(turns);
  ::malloc_trim(0);
}

}  // namespace korvane
