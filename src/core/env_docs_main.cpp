// Prints the environment docs from the table: `sivo_env_docs --check <root>` names each file that
// differs from what the table prints (exit 1), `--write <root>` puts the printed text in place.
#include <iostream>
#include <string_view>

#include "core/env_table.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "--check" && mode != "--write") {
    std::cerr << "usage: sivo_env_docs --check|--write <source root>\n";
    return 2;
  }
  const bool write = mode == "--write";
  const auto differing = sivo::env::env_docs_differences(argv[2], write);
  for (const auto& file : differing)
    std::cout << file
              << (write ? ": printed again from src/core/env_table.cpp\n"
                        : ": differs from what src/core/env_table.cpp prints\n");
  if (write || differing.empty()) return 0;
  std::cout << "regenerate with: " << sivo::env::kDocsCommand << "\n";
  return 1;
}
