// libFuzzer harness of the writers: whatever any reader makes of the bytes, each record written
// as .Spe, N42-2011 and CSV reads back with the same counts, calibration and times.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvexcalc_io/spectrum_file.hpp"
#include "morvexcalc_io/spectrum_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvex::io;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SpectrumFile file;
  try {
    file = parse_spectrum(bytes, "fuzz");
  } catch (const ReadError&) {
    return 0;
  }
  for (const SpectrumRecord& record : file.spectra) {
    // The writers are linear in the channels; the bombs among the inputs (millions of
    // channels) would only make each run slow.
    if (record.counts.size() > (size_t{1} << 16)) continue;
    for (const OutputFormat format : {OutputFormat::spe, OutputFormat::n42, OutputFormat::csv}) {
      SpectrumFile back;
      try {
        back = parse_spectrum(format_spectrum(record, format), "written");
      } catch (const ReadError&) {
        std::abort();  // a written file must read
      } catch (const WriteError&) {
        std::abort();  // and a record as read must be writable
      }
      if (back.spectra.size() != 1) std::abort();
      const SpectrumRecord& copy = back.spectra[0];
      if (copy.counts != record.counts) std::abort();
      if (copy.energy_calibration != record.energy_calibration) std::abort();
      if (copy.name.size() > record.name.size()) std::abort();
      // Times as they were; .Spe holds both or neither.
      const auto same = [](double a, double b) { return a == b || (a != a && b != b); };
      const bool both =
          record.live_time_s == record.live_time_s && record.real_time_s == record.real_time_s;
      if ((format != OutputFormat::spe || both) && (!same(copy.live_time_s, record.live_time_s) ||
                                                    !same(copy.real_time_s, record.real_time_s)))
        std::abort();
    }
  }
  return 0;
}
