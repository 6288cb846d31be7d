// The program's entry: start-up, the event loop and shutdown.
#pragma once

namespace korvane {

int run(int argc, char** argv);

}  // namespace korvane
