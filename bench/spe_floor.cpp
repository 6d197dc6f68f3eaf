// The floor the tool is measured against: the least a program must do to answer `morvex peaks`
// for IAEA/ORTEC .Spe files. Each file is read with plain read() into one buffer reused across
// the files, its $DATA counts parsed in one pass with strtol, scanned by morvex::Library::peak
// with the tool's default parameters, and its table printed with printf. No checks beyond what
// a well-formed file needs: it is a yardstick, not a reader. Usage: spe_floor FILE...
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "morvexcalc.hpp"

namespace {

// The counts after "$DATA:\nFIRST LAST\n", into counts; false when there is no such section.
bool parse_spe(const char* text, std::array<int32_t, 8192>& counts) {
  const char* data = std::strstr(text, "$DATA:");
  if (data == nullptr) return false;
  char* p = nullptr;
  const long first = std::strtol(data + 6, &p, 10);
  const long last = std::strtol(p, &p, 10);
  counts.fill(0);
  for (long c = first; c <= last && c < 8192; ++c) {
    const long value = std::strtol(p, &p, 10);
    if (c >= 0) counts[static_cast<size_t>(c)] = static_cast<int32_t>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> buffer(1 << 20);
  auto lib = std::make_unique<morvex::Library>();
  std::array<int32_t, 8192> counts{};
  constexpr size_t capacity = 201;
  std::array<double, capacity> centroid{}, area{}, background{}, sigma{}, fwhm{};
  std::array<int32_t, capacity> left{}, right{};
  int status = 0;
  for (int a = 1; a < argc; ++a) {
    const int fd = open(argv[a], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[a]);
      status = 1;
      continue;
    }
    size_t size = 0;
    for (ssize_t got = 0; (got = read(fd, buffer.data() + size, buffer.size() - 1 - size)) > 0;)
      size += static_cast<size_t>(got);
    close(fd);
    buffer[size] = '\0';
    if (!parse_spe(buffer.data(), counts)) {
      std::fprintf(stderr, "%s: no $DATA\n", argv[a]);
      status = 1;
      continue;
    }
    *lib = morvex::Library{};
    lib->send_spectrum(counts);
    const int32_t found =
        lib->peak(morvex::PeakSearchParams{2, 20, 8170, 200, 4.0},
                  morvex::PeakTable{centroid, area, background, sigma, fwhm, left, right});
    if (argc > 2) std::printf("== %s\n", argv[a]);
    std::printf(
        "peak  centroid_ch  fwhm_ch  net_area_counts  net_area_sigma_counts  "
        "background_counts  left_ch  right_ch\n");
    for (int32_t i = 0; i < found && i < static_cast<int32_t>(capacity); ++i) {
      const auto k = static_cast<size_t>(i);
      std::printf("%4d  %11.2f  %7.2f  %15.1f  %21.1f  %17.1f  %7d  %8d\n", i + 1, centroid[k],
                  fwhm[k], area[k], sigma[k], background[k], left[k], right[k]);
    }
  }
  return status;
}
