/*
 * Hands the arguments to korvane::run, whose result becomes the exit status.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return korvane::run(argc, argv); }
