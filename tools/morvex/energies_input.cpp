#include "energies_input.hpp"

#include <algorithm>

#include "advice.hpp"

namespace morvex::tool {

void add_background_option(CLI::App* app, Common& common) {
  app->add_option("--background", common.background,
                  "Background spectrum file: each peak's region is measured in it too, scaled by "
                  "the live-time ratio and taken from the net area and rate (channels matched "
                  "through the energy calibrations, or channel for channel). Without it, a "
                  "background spectrum the input file holds (N42 class Background) is used");
}

std::optional<analysis::BackgroundCorrection> correct_peak_list(const Common& common,
                                                                const LoadedSpectrum& loaded,
                                                                analysis::PeakList& list,
                                                                FileResult& result) {
  std::optional<analysis::BackgroundCorrection> correction;
  io::SpectrumFile background_file;
  const io::SpectrumRecord* background = nullptr;
  std::string name;
  if (!common.background.empty()) {
    background_file = io::read_spectrum_file(common.background, common.limits);
    if (background_file.spectra.empty())
      throw InputError(common.background + ": holds no spectrum");
    background = analysis::background_in_file(background_file, nullptr);
    if (background == nullptr) background = &background_file.spectra.front();
    name = common.background;
    if (!background->name.empty()) name += " (" + background->name + ")";
  } else if (const auto* own = analysis::background_in_file(loaded.file, &loaded.record());
             own != nullptr && !loaded.record().is_background) {
    background = own;
    name = "the file's own background '" + own->name + "'";
  }
  if (background != nullptr) {
    try {
      correction = analysis::subtract_background(list, loaded.record(), *background);
    } catch (const analysis::BackgroundError& e) {
      throw InputError("cannot subtract the background " + name + ": " + e.what());
    }
    analysis::apply_background(list, *correction);
    result.notes.emplace_back("background", name);
    result.notes.emplace_back("background_channels", correction->how);
    result.notes.emplace_back("background_live_time_ratio", shortest(correction->live_time_ratio));
    size_t outside = 0;
    for (const auto& r : correction->rows) outside += r.measured ? 0 : 1;
    if (outside > 0)
      result.warnings.push_back(
          std::to_string(outside) +
          " peak region(s) lie outside the background spectrum: not corrected");
  }
  // Each row's best nuclide hint, where energies are known.
  if (!list.calibration.empty()) analysis::identify_peaks(list, analysis::line_library());
  return correction;
}

CorrectedPeakList corrected_peak_list(const Common& common, const LoadedSpectrum& loaded,
                                      morvex::Library& lib, FileResult& result) {
  analysis::PeakListOptions options;
  options.rebin = common.rebin;
  options.offset = common.offset;
  options.fitted = &loaded.library;
  CorrectedPeakList out;
  try {
    out.list = analysis::find_peak_list(lib, loaded.record(), options);
  } catch (const analysis::OptionError& e) {
    throw InputError(option_error_text(e));
  } catch (const std::invalid_argument& e) {
    throw InputError(e.what());
  }
  for (const analysis::Note& note : out.list.warnings)
    if (const std::string w = note_text(note);
        std::find(result.warnings.begin(), result.warnings.end(), w) == result.warnings.end())
      result.warnings.push_back(w);

  out.background = correct_peak_list(common, loaded, out.list, result);
  return out;
}

analysis::PeakList energies_peak_list(const Common& common, const LoadedSpectrum& loaded,
                                      morvex::Library& lib, FileResult& result) {
  return corrected_peak_list(common, loaded, lib, result).list;
}

}  // namespace morvex::tool
