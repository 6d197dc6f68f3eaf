// The floors the tool is measured against: the least a program must do to answer `morvex peaks
// --raw` for files of one format. Each file is read with one read() into a buffer reused across
// the files, its counts parsed in one pass by the plainest loop that reads them (digits into
// an integer; for .Chn a copy of the stored counts), scanned by morvex::Library::peak with the
// tool's --raw parameters, and its table printed with printf. No checks beyond what a
// well-formed file needs: it is a yardstick, not a reader.
//
//   tool_floor FORMAT FILE...   FORMAT: spe, n42, chn or csv
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "morvexcalc.hpp"

namespace {

using Counts = std::array<int32_t, 8192>;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The next unsigned integer at or after p (anything before it skipped) into value; the end of
// its digits, or nullptr when the text ends first.
const char* next_integer(const char* p, const char* end, int64_t& value) {
  while (p < end && !digit(*p)) ++p;
  if (p == end) return nullptr;
  value = 0;
  while (p < end && digit(*p)) value = value * 10 + (*p++ - '0');
  return p;
}

// .Spe: the counts after "$DATA:\nFIRST LAST\n".
bool parse_spe(std::string_view text, Counts& counts) {
  const size_t at = text.find("$DATA:");
  if (at == std::string_view::npos) return false;
  const char* p = text.data() + at + 6;
  const char* const end = text.data() + text.size();
  int64_t first = 0;
  int64_t last = 0;
  if (!(p = next_integer(p, end, first)) || !(p = next_integer(p, end, last))) return false;
  for (int64_t c = first; c <= last && c < 8192; ++c) {
    int64_t value = 0;
    if (!(p = next_integer(p, end, value))) return false;
    counts[static_cast<size_t>(c)] = static_cast<int32_t>(value);
  }
  return true;
}

// N42: the blank-separated counts of the first <ChannelData>.
bool parse_n42(std::string_view text, Counts& counts) {
  const size_t at = text.find("<ChannelData");
  if (at == std::string_view::npos) return false;
  const size_t open = text.find('>', at);
  if (open == std::string_view::npos) return false;
  const char* p = text.data() + open + 1;
  const char* const end = text.data() + text.size();
  for (size_t c = 0; c < counts.size(); ++c) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    if (p == end || *p == '<') break;
    int64_t value = 0;
    if (!(p = next_integer(p, end, value))) return false;
    counts[c] = static_cast<int32_t>(value);
  }
  return true;
}

// CSV as `morvex convert` writes it: '#' comment lines, a header line, then one line per
// channel whose last field is the count.
bool parse_csv(std::string_view text, Counts& counts) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool header = true;
  size_t c = 0;
  while (p < end && c < counts.size()) {
    const char* line_end =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (line_end == nullptr) line_end = end;
    if (*p != '#') {
      if (!header) {
        const char* last = line_end;
        while (last > p && last[-1] != ',') --last;
        int64_t value = 0;
        if (!next_integer(last, line_end, value)) return false;
        counts[c++] = static_cast<int32_t>(value);
      }
      header = false;
    }
    p = line_end + 1;
  }
  return true;
}

// ORTEC .Chn: the channel count at byte 30, the first channel at 28, 32-bit counts from byte 32.
bool parse_chn(std::string_view bytes, Counts& counts) {
  if (bytes.size() < 32) return false;
  uint16_t first = 0;
  uint16_t channels = 0;
  std::memcpy(&first, bytes.data() + 28, 2);
  std::memcpy(&channels, bytes.data() + 30, 2);
  const size_t n = std::min<size_t>(channels, counts.size() - std::min<size_t>(first, 8192));
  if (bytes.size() < 32 + 4 * size_t{channels}) return false;
  std::memcpy(counts.data() + first, bytes.data() + 32, 4 * n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tool_floor spe|n42|chn|csv FILE...\n");
    return 2;
  }
  const std::string_view format = argv[1];
  bool (*parse)(std::string_view, Counts&) = format == "spe"   ? parse_spe
                                             : format == "n42" ? parse_n42
                                             : format == "chn" ? parse_chn
                                             : format == "csv" ? parse_csv
                                                               : nullptr;
  if (parse == nullptr) {
    std::fprintf(stderr, "tool_floor: unknown format %s\n", argv[1]);
    return 2;
  }
  std::vector<char> buffer(1 << 20);
  auto lib = std::make_unique<morvex::Library>();
  Counts counts{};
  constexpr size_t capacity = 201;
  std::array<double, capacity> centroid{}, area{}, background{}, sigma{}, fwhm{};
  std::array<int32_t, capacity> left{}, right{};
  int status = 0;
  for (int a = 2; a < argc; ++a) {
    const int fd = open(argv[a], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[a]);
      status = 1;
      continue;
    }
    size_t size = 0;
    for (ssize_t got = 0; (got = read(fd, buffer.data() + size, buffer.size() - size)) > 0;)
      size += static_cast<size_t>(got);
    close(fd);
    counts.fill(0);
    if (!parse(std::string_view(buffer.data(), size), counts)) {
      std::fprintf(stderr, "%s: not a %s file\n", argv[a], argv[1]);
      status = 1;
      continue;
    }
    *lib = morvex::Library{};
    lib->send_spectrum(counts);
    const int32_t found =
        lib->peak(morvex::PeakSearchParams{2, 20, 8170, 200, 4.0},
                  morvex::PeakTable{centroid, area, background, sigma, fwhm, left, right});
    if (argc > 3) std::printf("== %s\n", argv[a]);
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
