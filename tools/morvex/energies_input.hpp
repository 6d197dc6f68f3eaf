// What the energy subcommands share: --background, and the peak list of an input with its
// background taken off.
#ifndef MORVEX_TOOL_ENERGIES_INPUT_HPP
#define MORVEX_TOOL_ENERGIES_INPUT_HPP

#include <optional>

#include "command_line.hpp"
#include "morvexcalc_analysis/energies.hpp"

namespace morvex::tool {

void add_background_option(CLI::App* app, Common& common);

struct CorrectedPeakList {
  analysis::PeakList list;
  std::optional<analysis::BackgroundCorrection> background;  // when one was subtracted
};

// The peak list of the loaded input (its calibration as chosen), with the background subtracted:
// the file given by --background, else a spectrum the input file itself marks as background.
// Notes say which background and how its channels were matched. Throws InputError when the
// background cannot be read or matched.
CorrectedPeakList corrected_peak_list(const Common& common, const LoadedSpectrum& loaded,
                                      morvex::Library& lib, FileResult& result);

// The same, when only the rows matter.
analysis::PeakList energies_peak_list(const Common& common, const LoadedSpectrum& loaded,
                                      morvex::Library& lib, FileResult& result);

}  // namespace morvex::tool

#endif
