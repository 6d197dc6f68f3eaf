// Writes the golden peak lists afresh, one NAME.json per case, into the golden folder:
//   cmake --build --preset release --target golden_peak_lists
// Review the diff and say in CHANGELOG.md why the answers changed.
#include <cstdio>
#include <exception>
#include <fstream>

#include "golden_peak_lists.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_golden_peak_lists GOLDEN_FOLDER\n");
    return 2;
  }
  try {
    for (const auto& c : morvex::analysis::golden::golden_cases()) {
      const std::string path = std::string(argv[1]) + "/" + c.name + ".json";
      std::ofstream out(path, std::ios::binary);
      out << morvex::analysis::golden::compute_case(c, argv[1]).dump(1) << "\n";
      if (!out.flush()) {
        std::fprintf(stderr, "make_golden_peak_lists: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_golden_peak_lists: %s\n", e.what());
    return 1;
  }
  return 0;
}
