// The model hub stand-in as a program, for tests and benchmarks that run the node binary:
//   sivo_hub_standin [--file REPO NAME PATH]... [--generate REPO NAME BYTES]... [--readme REPO PATH]...
// prints "hub <port> cdn <port>" once both servers listen, then serves until its standard input
// closes (the parent ended) or it is terminated.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "hub_standin.h"

namespace {
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

int main(int argc, char** argv) {
  try {
    sivo::testing::HubStandin hub;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--file" && i + 3 < argc) {
        hub.add_file(argv[i + 1], argv[i + 2], read_file(argv[i + 3]));
        i += 3;
      } else if (arg == "--generate" && i + 3 < argc) {
        hub.add_generated_file(argv[i + 1], argv[i + 2], std::stoull(argv[i + 3]));
        i += 3;
      } else if (arg == "--readme" && i + 2 < argc) {
        hub.set_readme(argv[i + 1], read_file(argv[i + 2]));
        i += 2;
      } else {
        std::cerr << "unknown argument " << arg << "\n";
        return 2;
      }
    }
    std::cout << "hub " << hub.port() << " cdn " << hub.cdn_port() << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
