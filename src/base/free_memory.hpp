// Gives the memory the allocator holds free back to the system.
#pragma once

namespace korvane {

// After a flood (a long session's queues, a window's backlog) the allocator
// keeps what was freed; this returns it. Calls from several threads take
// turns: the allocator's first trim sets itself up, and a second trim that
// came meanwhile would walk its arenas half made.
void return_free_memory();

}  // namespace korvane
