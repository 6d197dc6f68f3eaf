// The peak list on measured spectra (HPGe, NaI-like, CsI) read in place from the folder beside
// the project; skipped, saying so, without the folder, failed when one of its files is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvexcalc_analysis/peak_list.hpp"

namespace {

using namespace morvex::analysis;
using morvex::io::SpectrumRecord;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const char* const CNF = "01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf";
const char* const ALL_FILES[] = {"Mendocino_07-10-13_Acq-10-10-13.Spe",
                                 "SGM102432.spe",
                                 "Cs137LowResNoCalib.spe",
                                 "Co60LowResNoCalib.spe",
                                 "ba133_source_640s_20100317.n42",
                                 CNF};

class RealSpectra : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
    dir_ = env ? env : "../shared/spectra";
    if (!std::filesystem::is_directory(dir_)) GTEST_SKIP() << "no spectra folder at " << dir_;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<SpectrumRecord> spectra(const std::string& name) const {
    const std::string p = path(name);
    if (!std::filesystem::exists(p)) {
      ADD_FAILURE() << "missing from the spectra folder: " << p;
      return {};
    }
    return morvex::io::read_spectrum_file(p).spectra;
  }
  PeakList peaks(const SpectrumRecord& record, const PeakListOptions& options = {}) {
    return find_peak_list(*lib_, record, options);
  }
  std::string dir_;
  std::unique_ptr<morvex::Library> lib_ = std::make_unique<morvex::Library>();
};

// The energy of an input channel through the peak list's calibration (NaN without one).
double io_energy(const PeakList& list, double channel) {
  return list.calibration.empty() ? NaN : morvex::io::channel_energy(list.calibration, channel);
}

double total_counts(const SpectrumRecord& r) {
  double sum = 0.0;
  for (double c : r.counts) sum += c;
  return sum;
}

// Every row is a possible line: finite, positive width and area, its centroid inside its own
// region, an area the region's counts can hold, channels inside the spectrum; and no two rows
// describe one line.
void expect_possible_rows(const PeakList& list, const SpectrumRecord& record,
                          const std::string& label) {
  const double total = total_counts(record);
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const PeakRow& r = list.rows[i];
    const std::string at = label + " row " + std::to_string(i + 1);
    // A row whose width came from the counts has no Gaussian estimate of its own to check.
    const bool gaussian = r.fwhm_from == PeakRow::WidthFrom::library;
    EXPECT_TRUE(std::isfinite(r.centroid_ch) && std::isfinite(r.net_area_counts) &&
                std::isfinite(r.net_area_sigma_counts) &&
                (!gaussian || std::isfinite(r.gauss_area_counts)))
        << at;
    EXPECT_GT(r.fwhm_ch, 0.0) << at;
    EXPECT_GT(r.net_area_counts, 0.0) << at;
    EXPECT_GT(r.net_area_sigma_counts, 0.0) << at;
    EXPECT_LE(r.net_area_counts, r.gross_counts) << at;
    EXPECT_LE(r.gross_counts, total) << at;
    if (gaussian) {
      EXPECT_LE(r.gauss_area_counts, 1.1 * r.gross_counts + 3.0 * r.gauss_area_sigma_counts) << at;
    }
    EXPECT_LE(static_cast<double>(r.left_ch), r.centroid_ch) << at;
    EXPECT_GE(static_cast<double>(r.right_ch), r.centroid_ch) << at;
    EXPECT_GE(r.left_ch, 0) << at;
    EXPECT_LT(r.right_ch, list.input_channels) << at;
    if (i > 0) {
      const PeakRow& prev = list.rows[i - 1];
      EXPECT_GE(r.centroid_ch - prev.centroid_ch, 0.5 * std::max(r.fwhm_ch, prev.fwhm_ch))
          << at << ": the same line as the row before";
    }
  }
  for (const RejectedEntry& r : list.rejected) {
    EXPECT_FALSE(r.reasons.empty()) << label;
    if (r.reasons == std::vector<RejectReason>{RejectReason::merged}) {
      EXPECT_GE(r.merged_into, 0) << label;
      EXPECT_LT(r.merged_into, static_cast<int32_t>(list.rows.size())) << label;
    }
  }
}

TEST_F(RealSpectra, NoImpossibleRowAndNoLineTwiceInAnyFile) {
  for (const char* name : ALL_FILES) {
    const auto records = spectra(name);
    for (size_t s = 0; s < records.size(); ++s) {
      const std::string label = std::string(name) + " spectrum " + std::to_string(s);
      const PeakList list = peaks(records[s]);
      EXPECT_FALSE(list.rows.empty())
          << label << ": " << (list.nothing_found ? list.nothing_found->text : "");
      expect_possible_rows(list, records[s], label);
      // A lower factor lets far more weak entries through both scans, whose centroids from
      // the counts may land on a listed line.
      PeakListOptions lower;
      lower.factor = 2.0;
      expect_possible_rows(peaks(records[s], lower), records[s], label + " at --factor 2");
    }
  }
}

// Entries of one line closer than half the larger FWHM, in the library's own table.
size_t library_pairs(const PeakList& list) {
  std::vector<morvex::PeakEntry> sound;
  for (const auto& e : list.library_table)
    if (e.fwhm > 0.0 && e.net_area > 0.0 && std::isfinite(e.centroid)) sound.push_back(e);
  std::sort(sound.begin(), sound.end(),
            [](const auto& a, const auto& b) { return a.centroid < b.centroid; });
  size_t pairs = 0;
  for (size_t i = 1; i < sound.size(); ++i)
    if (sound[i].centroid - sound[i - 1].centroid <
        0.5 * std::max(sound[i].fwhm, sound[i - 1].fwhm))
      ++pairs;
  return pairs;
}

TEST_F(RealSpectra, PairsInTheLibrarysTableBecomeOneRowEach) {
  size_t pairs_seen = 0;
  for (const char* name :
       {"Mendocino_07-10-13_Acq-10-10-13.Spe", "ba133_source_640s_20100317.n42", CNF}) {
    const auto records = spectra(name);
    if (records.empty()) continue;
    const PeakList list = peaks(records[0]);
    const size_t pairs = library_pairs(list);
    pairs_seen += pairs;
    size_t merged = 0;
    for (const RejectedEntry& r : list.rejected)
      merged +=
          static_cast<size_t>(std::count(r.reasons.begin(), r.reasons.end(), RejectReason::merged));
    // Each pair of sound entries is either merged or has one of its entries rejected.
    EXPECT_GE(merged + list.rejected.size(), pairs) << name;
    std::printf("%s: %zu pairs in the library's table, %zu entries merged, %zu rows\n", name, pairs,
                merged, list.rows.size());
  }
  EXPECT_GT(pairs_seen, 0u) << "the HPGe spectra hold no pair: the test shows nothing";
}

TEST_F(RealSpectra, ScintillatorLinesAreFoundAtDefaultsInInputChannels) {
  struct Line {
    const char* file;
    double channel;  // input channel of the line
    double tolerance;
    const char* what;
  };
  const Line lines[] = {
      {"Cs137LowResNoCalib.spe", 284.0, 6.0, "Cs-137 662 keV (NaI)"},
      {"Co60LowResNoCalib.spe", 492.0, 8.0, "Co-60 1173 keV (NaI)"},
      {"Co60LowResNoCalib.spe", 556.0, 8.0, "Co-60 1332 keV (NaI)"},
      // A shoulder on a steep continuum, narrower than the lines that set the summing: found
      // by the search at a narrower factor.
      {"SGM102432.spe", 585.0, 20.0, "Ba-133 356 keV (CsI)"},
      {"SGM102432.spe", 1090.0, 15.0, "Cs-137 662 keV (CsI)"},
      {"SGM102432.spe", 2310.0, 30.0, "K-40 1461 keV (CsI)"},
  };
  for (const Line& line : lines) {
    const auto records = spectra(line.file);
    if (records.empty()) continue;
    const PeakList list = peaks(records[0]);
    EXPECT_GT(list.settings.rebin, 1) << line.file << ": lines this wide need summing";
    // The rules for lines a few channels wide (separate maxima, the more sensitive scan) stay
    // out of summed spectra, whose continuum's humps and edges they would list as lines.
    for (const PeakRow& r : list.rows)
      EXPECT_EQ(r.origin, PeakRow::Origin::scan) << line.file << " row at " << r.centroid_ch;
    const auto found = std::find_if(list.rows.begin(), list.rows.end(), [&](const PeakRow& r) {
      return std::abs(r.centroid_ch - line.channel) <= line.tolerance;
    });
    ASSERT_NE(found, list.rows.end()) << line.what << " not in the peak list of " << line.file;
    EXPECT_EQ(std::count_if(list.rows.begin(), list.rows.end(),
                            [&](const PeakRow& r) {
                              return std::abs(r.centroid_ch - line.channel) <= found->fwhm_ch;
                            }),
              1)
        << line.what << " listed twice";
  }
  // Co-60 emits its 1173 and 1332 keV lines in nearly every decay, and a NaI crystal's
  // efficiency falls by some 10 % between them: the two lines' regions overlap, and their
  // joint area is shared in about that ratio (the Gaussian areas alone gave 0.33).
  if (const auto co = spectra("Co60LowResNoCalib.spe"); !co.empty()) {
    const PeakList co_list = peaks(co[0]);
    const auto at = [&](double ch) {
      const auto r = std::find_if(co_list.rows.begin(), co_list.rows.end(), [&](const PeakRow& p) {
        return std::abs(p.centroid_ch - ch) < 8.0;
      });
      return r == co_list.rows.end() ? NOT_KNOWN : r->net_area_counts;
    };
    const double ratio = at(556.0) / at(492.0);
    EXPECT_GT(ratio, 0.7) << "1332 / 1173 keV";
    EXPECT_LT(ratio, 1.1) << "1332 / 1173 keV";
  }
  // The Cs-137 line of the NaI spectrum with its full width and area: the search at full
  // resolution saw a third of both.
  const auto cs = spectra("Cs137LowResNoCalib.spe");
  if (cs.empty()) return;
  const PeakList list = peaks(cs[0]);
  for (const PeakRow& r : list.rows)
    if (std::abs(r.centroid_ch - 284.0) < 6.0) {
      EXPECT_GT(r.fwhm_ch, 15.0);
      EXPECT_LT(r.fwhm_ch, 30.0);
      EXPECT_NEAR(r.gauss_area_counts / r.net_area_counts, 1.0, 0.1);
    }
}

TEST_F(RealSpectra, ALineAtTheFirstChannelOfARangeIsKept) {
  // Ranges that start at a strong line or up to 140 channels below it: the peak list keeps the
  // line, with the same values, whatever the start; the library's own scan from some of these
  // starts spends the line on arming its analysis.
  size_t starts = 0;
  size_t lost_by_bare_scan = 0;
  for (const char* name : {"Mendocino_07-10-13_Acq-10-10-13.Spe", CNF}) {
    const auto records = spectra(name);
    if (records.empty()) continue;
    const PeakList whole = peaks(records[0]);
    for (const PeakRow& line : whole.rows) {
      if (!(line.significance > 20.0)) continue;
      for (int64_t below = 0; below <= 140; below += 7) {
        PeakListOptions range;
        range.first_ch = static_cast<int64_t>(std::floor(line.centroid_ch)) - below;
        if (*range.first_ch < 0) break;  // a range starts at a channel
        range.last_ch = *range.first_ch + 400;
        const PeakList list = peaks(records[0], range);
        const auto kept = std::find_if(list.rows.begin(), list.rows.end(), [&](const PeakRow& r) {
          return r.centroid_ch == line.centroid_ch && r.net_area_counts == line.net_area_counts;
        });
        EXPECT_NE(kept, list.rows.end()) << name << ": the line at " << line.centroid_ch
                                         << " lost from --first " << *range.first_ch;
        for (const PeakRow& r : list.rows) {
          EXPECT_GE(r.centroid_ch, static_cast<double>(*range.first_ch));
          EXPECT_LE(r.centroid_ch, static_cast<double>(*range.last_ch));
        }
        morvex::Library& lib = *lib_;
        const morvex::PeakSearchParams params{2.0, static_cast<double>(*range.first_ch),
                                              static_cast<double>(*range.last_ch), 100.0, 4.0};
        std::vector<double> c(101), a(101), b(101), s(101), w(101);
        std::vector<int32_t> l(101), r(101);
        const int32_t n = lib.peak(params, {c, a, b, s, w, l, r});
        bool found = false;
        for (int32_t k = 0; k < n; ++k)
          found =
              found || std::abs(c[static_cast<size_t>(k)] - line.centroid_ch) < 0.5 * line.fwhm_ch;
        ++starts;
        lost_by_bare_scan += found ? 0 : 1;
      }
    }
  }
  std::printf("%zu ranges starting at or below a strong line; the bare scan lost the line in %zu\n",
              starts, lost_by_bare_scan);
  EXPECT_GT(lost_by_bare_scan, 0u) << "the bare scan kept every line: the test shows nothing";
}

// The CNF file's own peak table, written by its acquisition software.
struct ReferenceLine {
  double energy_kev, centroid_ch, fwhm_kev, area;
};

std::vector<ReferenceLine> read_reference(const std::string& file) {
  std::ifstream in(file);
  std::vector<ReferenceLine> lines;
  std::string text;
  bool header = true;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    ReferenceLine line{};
    if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &line.energy_kev, &line.centroid_ch,
                    &line.fwhm_kev, &line.area) == 4)
      lines.push_back(line);
  }
  return lines;
}

// Currie's detection limit L_D = 2.71 + 4.65 sqrt(B) of a reference line: B the background
// counts in a window of 2.5 FWHM centred on it, the background level being the mean of the
// channels 1.5 to 4 FWHM (at least 4 channels) from it on either side that lie outside every
// other reference line's window.
double detection_limit(const SpectrumRecord& record, const std::vector<ReferenceLine>& reference,
                       const ReferenceLine& line, double kev_per_ch) {
  const auto channel_of = [](const ReferenceLine& l) { return l.centroid_ch - 1.0; };
  const double c = channel_of(line);
  const double w = line.fwhm_kev / kev_per_ch;
  const auto first = static_cast<int64_t>(std::floor(c - 1.25 * w + 0.5));
  const auto last = static_cast<int64_t>(std::floor(c + 1.25 * w + 0.5));
  const double reach = std::max(4.0 * w, 4.0);
  double sum = 0.0;
  int64_t n = 0;
  for (auto ch = static_cast<int64_t>(c - reach) - 1; ch <= static_cast<int64_t>(c + reach) + 1;
       ++ch) {
    const double d = std::abs(static_cast<double>(ch) - c);
    if (d < 1.5 * w || d > reach || ch < 0 || ch >= static_cast<int64_t>(record.counts.size()))
      continue;
    if (std::any_of(reference.begin(), reference.end(), [&](const ReferenceLine& o) {
          return &o != &line && std::abs(static_cast<double>(ch) - channel_of(o)) <
                                    1.25 * o.fwhm_kev / kev_per_ch + 0.5;
        }))
      continue;
    sum += record.counts[static_cast<size_t>(ch)];
    ++n;
  }
  if (n == 0) return NOT_KNOWN;
  const double b = static_cast<double>(last - first + 1) * sum / static_cast<double>(n);
  return 2.71 + 4.65 * std::sqrt(b);
}

TEST_F(RealSpectra, CnfPeakListAgreesWithTheFilesOwnPeakTable) {
  const auto records = spectra(CNF);
  const std::string reference_file = path("reference/halfmoonbay_cnf_peaks.csv");
  ASSERT_TRUE(std::filesystem::exists(reference_file)) << reference_file;
  if (records.empty()) return;
  const auto reference = read_reference(reference_file);
  ASSERT_EQ(reference.size(), 46u);
  const PeakList list = peaks(records[0]);
  const double kev_per_ch = list.calibration.at(1);
  size_t above_limit = 0;
  size_t matched = 0;
  size_t beyond_half = 0;
  std::vector<double> distances;
  std::vector<double> ratios;
  for (const ReferenceLine& ref : reference) {
    // The table numbers channels from 1; the rows use the record's indices from 0.
    const double channel = ref.centroid_ch - 1.0;
    const double limit = detection_limit(records[0], reference, ref, kev_per_ch);
    const bool detectable = ref.area > limit;
    above_limit += detectable ? 1 : 0;
    std::vector<const PeakRow*> near;
    // Found as a row, or as a row below the detection criterion (3 standard deviations of the
    // summed area, whose background from six channels is less certain than the table's).
    for (const auto* rows : {&list.rows, &list.below_threshold})
      for (const PeakRow& r : *rows)
        if (std::abs(r.centroid_ch - channel) <= 1.5) near.push_back(&r);
    // Every line above its detection limit exactly once; a line below it at most once.
    if (detectable)
      EXPECT_EQ(near.size(), 1u) << ref.energy_kev << " keV: " << ref.area << " counts, L_D "
                                 << limit;
    else
      EXPECT_LE(near.size(), 1u) << ref.energy_kev << " keV";
    if (near.empty()) continue;
    ++matched;
    const PeakRow& row = *near.front();
    // Whatever its neighbours, a line's area is its own: within a factor 2 of the table's
    // (counting noise of the weakest lines found stays within that).
    if (detectable) {
      EXPECT_GT(row.net_area_counts, 0.5 * ref.area) << ref.energy_kev << " keV";
      EXPECT_LT(row.net_area_counts, 2.0 * ref.area) << ref.energy_kev << " keV";
    }
    const double d = std::abs(row.centroid_ch - channel);
    distances.push_back(d);
    beyond_half += d > 0.5 ? 1 : 0;
    // Isolated: no other reference line within four FWHM. Strong: 1000 counts or more, where
    // counting noise stays near 3 %. The 511 keV annihilation line is Doppler-broadened and is
    // no fair measure of a region's area.
    const double fwhm_ch = ref.fwhm_kev / kev_per_ch;
    const bool isolated = std::none_of(reference.begin(), reference.end(), [&](const auto& o) {
      return &o != &ref && std::abs(o.centroid_ch - ref.centroid_ch) < 4.0 * fwhm_ch;
    });
    if (isolated && ref.area >= 1000.0 && std::abs(ref.energy_kev - 511.0) > 2.0) {
      const double ratio = row.net_area_counts / ref.area;
      ratios.push_back(ratio);
      std::printf("  %8.2f keV: summed area / reference %.3f, Gaussian area / reference %.3f\n",
                  ref.energy_kev, ratio, row.gauss_area_counts / ref.area);
      EXPECT_NEAR(ratio, 1.0, 0.03) << ref.energy_kev << " keV";
    }
  }
  ASSERT_FALSE(distances.empty());
  ASSERT_FALSE(ratios.empty());
  std::sort(distances.begin(), distances.end());
  std::sort(ratios.begin(), ratios.end());
  const double median_distance = distances[distances.size() / 2];
  const double median_ratio = ratios[ratios.size() / 2];
  std::printf(
      "CNF: %zu of %zu reference lines in the peak list (%zu above their detection limit); "
      "centroids %.3f channel apart at the median, %.3f at worst, %zu beyond 0.5; %zu isolated "
      "strong lines' areas / reference: median %.3f, from %.3f to %.3f\n",
      matched, reference.size(), above_limit, median_distance, distances.back(), beyond_half,
      ratios.size(), median_ratio, ratios.front(), ratios.back());
  // Today 45 of the 46 lines lie above their limit, and all 45 are found.
  EXPECT_GE(above_limit, 45u);
  EXPECT_GE(matched, above_limit);
  EXPECT_LE(median_distance, 0.1);
  EXPECT_LE(distances.back(), 0.6);
  EXPECT_LE(beyond_half, 1u);
  EXPECT_GE(ratios.size(), 8u);
  EXPECT_NEAR(median_ratio, 1.0, 0.025);
}

}  // namespace

namespace {

// What a spectroscopist expects of each measured spectrum's peak list: the lines its source
// shows, each found once (as a row) where it lies; no row under the detection criterion; and no
// entry near one of those lines rejected. Positions are keV through the file's calibration, or
// input channels where the file has none (or, for the handheld device, where its own
// calibration runs a few per cent off: channels of the lines' tops read from the counts).
struct ExpectedLines {
  const char* file;
  int spectrum;
  bool in_kev;
  std::vector<double> lines;
  double tolerance;  // keV or channels
};

const std::vector<ExpectedLines>& expected_lines() {
  static const std::vector<ExpectedLines> table = {
      {"Mendocino_07-10-13_Acq-10-10-13.Spe",
       0,
       true,
       {238.6, 351.9, 583.2, 609.3, 911.2, 1120.3, 1460.8, 1764.5, 2614.5},
       1.0},
      {"ba133_source_640s_20100317.n42", 0, true, {80.99, 276.4, 302.85, 356.01, 383.85}, 1.0},
      {"01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf",
       0,
       true,
       {238.6, 351.9, 583.2, 609.3, 911.2, 1460.8, 2614.5},
       2.5},  // its calibration puts 2614.5 keV at 2616.3
      {"SGM102432.spe", 0, false, {597.7, 1088.7, 2309.2}, 25.0},  // 356, 662, 1460 keV
      {"Cs137LowResNoCalib.spe", 0, false, {283.7}, 5.0},          // 662 keV
      {"Co60LowResNoCalib.spe", 0, false, {491.0, 555.8}, 5.0},    // 1173, 1332 keV
      {"handheld/67_spectrum_EG_3_source_Ba-133.xml", 0, false, {8.7, 34.9}, 1.5},   // 81, 356
      {"handheld/76_spectrum_EG_3_source_Eu-152.xml", 0, false, {12.5, 33.9}, 1.5},  // 122, 344
      {"handheld/74_spectrum_EG_3X_source_Co-57.xml", 0, false, {12.6}, 1.5},        // 122 keV
      {"handheld/24_spectrum_EG_3X_source_Cs-137.xml", 0, false, {64.3}, 1.5},       // 662 keV
  };
  return table;
}

}  // namespace

TEST_F(RealSpectra, EachSourcesLinesFoundOnceAndNothingUnderTheCriterionListed) {
  for (const ExpectedLines& e : expected_lines()) {
    const auto records = spectra(e.file);
    if (records.empty()) continue;
    const PeakList list = peaks(records[static_cast<size_t>(e.spectrum)]);
    const auto position = [&](double centroid_ch, double energy_kev) {
      return e.in_kev ? energy_kev : centroid_ch;
    };
    for (const double line : e.lines) {
      const auto near = std::count_if(list.rows.begin(), list.rows.end(), [&](const PeakRow& r) {
        return std::abs(position(r.centroid_ch, r.energy_kev) - line) <= e.tolerance;
      });
      EXPECT_EQ(near, 1) << e.file << ": the line at " << line;
      for (const RejectedEntry& r : list.rejected) {
        if (r.reasons == std::vector<RejectReason>{RejectReason::merged}) continue;
        const double at = e.in_kev ? io_energy(list, r.centroid_ch) : r.centroid_ch;
        EXPECT_FALSE(std::abs(at - line) <= e.tolerance / 2.0)
            << e.file << ": an entry at the line at " << line << " rejected";
      }
    }
    for (const PeakRow& r : list.rows)
      EXPECT_GE(r.significance, PeakListOptions{}.detection_sigma) << e.file;
  }
}

namespace {

// Summed areas of lines that share a region with a neighbour in a scintillator's 256 channels,
// against what the counts hold over the continuum (read by hand from the spectra), and steps
// of the continuum beside them that are no rows. The spectra's own backgrounds are not taken
// off here.
struct SharedRegionCase {
  const char* file;
  double line_ch;  // the line's top, input channels
  double min_area, max_area;
  std::vector<double> no_row_ch;  // Compton edges and shelves beside it
};

const SharedRegionCase SHARED_REGIONS[] = {
    // Eu-152's 344 keV beside 244.7 keV on the slope of the Compton continuum: some 7000 counts
    // (the certificate and Ba-133's efficiency: 7700); one straight background under both gave
    // a third.
    {"handheld/76_spectrum_EG_3_source_Eu-152.xml", 33.9, 5000, 9500, {}},
    // Cs-137's 662 keV beside its Compton edge (channels 42-47): some 18700 counts over a
    // continuum near 100 a channel; one straight background from the edge's plateau gave half,
    // and the edge is no line.
    {"handheld/24_spectrum_EG_3X_source_Cs-137.xml", 64.3, 16000, 21000, {43.8}},
};

}  // namespace

TEST_F(RealSpectra, LinesBesideANeighbourOnAScintillatorsSlopeKeepTheirCounts) {
  for (const SharedRegionCase& c : SHARED_REGIONS) {
    SCOPED_TRACE(c.file);
    const auto records = spectra(c.file);
    if (records.empty()) continue;
    const PeakList list = peaks(records[0]);
    const auto at = [&](double ch) {
      return std::find_if(list.rows.begin(), list.rows.end(),
                          [&](const PeakRow& r) { return std::abs(r.centroid_ch - ch) <= 1.5; });
    };
    const auto row = at(c.line_ch);
    ASSERT_NE(row, list.rows.end());
    EXPECT_GE(row->net_area_counts, c.min_area);
    EXPECT_LE(row->net_area_counts, c.max_area);
    for (const double ch : c.no_row_ch) EXPECT_EQ(at(ch), list.rows.end()) << ch;
  }
}
