// Writes seed inputs for the binary and fixed-layout harnesses into a folder:
// make_fuzz_seeds DIR.
#include <fstream>
#include <numeric>
#include <string>

#include "binary_builders.hpp"
#include "text_builders.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace morvex::io::testing;
  const std::string dir = argv[1];
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  write("seed.chn", chn_bytes({5, 6, 7, 8}));
  write("seed_short.chn", chn_bytes({1}, false));
  write("seed_be.gf3", radware_bytes({1.5f, 2.0f, 0.0f}, true));
  write("seed_le.gf3", radware_bytes({1.0f, 9.0f}, false));
  std::vector<uint32_t> counts(256);
  std::iota(counts.begin(), counts.end(), 1u);
  write("seed.cnf", cnf_bytes(counts));
  std::string list_mode = cnf_bytes(counts);  // a histogrammed list-mode acquisition
  list_mode.replace(0x400 + 0x30 + 0x80, 4, "TLIS");
  write("seed_list_mode.cnf", list_mode);
  write("seed.spc", spc_bytes({1, 2, 3, 4}));
  write("seed_real.spc", spc_bytes({1.5, 0.25}, true));
  write("seed.mca", mca_text({3, 4, 5, 6}));
  write("seed.iec", iec_text({40680, 41390, 41100, 40900, 41720, 41790}));
  // The last record padded to five values, as other writers write it.
  std::string padded = iec_text({40680, 41390, 41100, 40900, 41720, 41790, 41000});
  padded.insert(padded.rfind('\n'), "         0         0         0");
  write("seed_padded.iec", padded);
  write("seed.phd", ims_text({9, 8, 7, 6, 5, 4, 3}));
  write("seed_resultdata.xml", resultdata_text({5, 6, 7}, {1, 2, 3}));
  return 0;
}
