// Draws ports from the harness as a test process does, as many as its argument asks, and prints
// each on a line of its own: how a test sees what another test process beside it is handed.
#include <cstdio>
#include <cstdlib>

#include "node_harness.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  for (long i = 0; i < count; ++i) std::printf("%u\n", static_cast<unsigned>(sivo::e2e::free_port()));
  return 0;
}
