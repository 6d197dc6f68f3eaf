/*
 * Writes a peak list as ordered JSON and compares two such documents value by value. compute_case
 * reads a case's spectrum, runs find_peak_list on a Library of its own and passes the result to
 * peak_list_json, which assembles the document from the small converters above it. differences
 * walks an expected and an actual document together through the recursive differ and returns
 * readable texts, an empty list meaning they agree. The keys and value types written here are the
 * format of the committed golden files, so changing one makes the comparison fail until those
 * files are regenerated.
 */
#include "golden_peak_lists.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "morvexcalc_analysis/peak_list_columns.hpp"
#include "morvexcalc_io/spectrum_file.hpp"

namespace morvex::analysis::golden {
namespace {

using json = nlohmann::ordered_json;

// A NaN or infinity becomes an explicit null. The JSON library would keep it in memory as a number
// and write null only on dump, so a computed document would differ in type from the same document
// parsed back from its file.
json number(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

json numbers(const std::vector<double>& values) {
  json list = json::array();
  for (double v : values) list.push_back(number(v));
  return list;
}

json entry_json(const morvex::PeakEntry& e) {
  // A braced list of pairs that each begin with a string becomes a JSON object, and ordered_json
  // keeps the keys in the order written here.
  return {{"centroid", number(e.centroid)},
          {"net_area", number(e.net_area)},
          {"background", number(e.background)},
          {"net_sigma", number(e.net_sigma)},
          {"fwhm", number(e.fwhm)},
          {"left_edge", e.left_edge},
          {"right_edge", e.right_edge}};
}

// The caller decides through fitted whether the fit fields appear at all.
json row_json(const PeakRow& r, bool fitted) {
  json row = {{"centroid_ch", number(r.centroid_ch)},
              {"fwhm_ch", number(r.fwhm_ch)},
              {"left_ch", r.left_ch},
              {"right_ch", r.right_ch},
              {"library_left", r.library_left},
              {"library_right", r.library_right},
              {"library_centroid_ch", number(r.library_centroid_ch)},
              {"entry", entry_json(r.entry)},
              {"gross_counts", number(r.gross_counts)},
              {"background_counts", number(r.background_counts)},
              {"net_area_counts", number(r.net_area_counts)},
              {"net_area_sigma_counts", number(r.net_area_sigma_counts)},
              {"gauss_area_counts", number(r.gauss_area_counts)},
              {"gauss_area_sigma_counts", number(r.gauss_area_sigma_counts)},
              {"significance", number(r.significance)},
              {"rate_cps", number(r.rate_cps)},
              {"rate_sigma_cps", number(r.rate_sigma_cps)},
              {"energy_kev", number(r.energy_kev)},
              {"fwhm_kev", number(r.fwhm_kev)},
              {"entries", r.entries},
              {"multiplet", r.multiplet},
              {"area_from", number(r.area_from)},
              {"area_to", number(r.area_to)},
              {"background_from", number(r.background_from)},
              {"background_to", number(r.background_to)},
              {"area_share", number(r.area_share)},
              {"nuclide", r.nuclide},
              {"rebin", r.rebin},
              {"origin", origin_name(r.origin)},
              {"fwhm_from", r.fwhm_from == PeakRow::WidthFrom::counts ? "counts" : "library"}};
  // Without a fit the keys are left out, not set to null: differ reports a key that only one side
  // has, so this choice is part of the format.
  if (fitted) {
    row["fit_centroid_ch"] = number(r.fit_centroid_ch);
    row["fit_centroid_sigma_ch"] = number(r.fit_centroid_sigma_ch);
    row["fit_fwhm_ch"] = number(r.fit_fwhm_ch);
    row["fit_fwhm_sigma_ch"] = number(r.fit_fwhm_sigma_ch);
    row["fit_area_counts"] = number(r.fit_area_counts);
    row["fit_area_sigma_counts"] = number(r.fit_area_sigma_counts);
    row["fit_chi2_reduced"] = number(r.fit_chi2_reduced);
    row["fit_energy_kev"] = number(r.fit_energy_kev);
    row["fit_fwhm_kev"] = number(r.fit_fwhm_kev);
    row["fit_left_ch"] = r.fit_left_ch;
    row["fit_right_ch"] = r.fit_right_ch;
    row["fit_note"] = r.fit_note;
    // Worked out from the row's fit fields at this point, so it shows which answer area_to_use and
    // its siblings would take.
    row["values_from"] = values_from_name(values_from(r));
  }
  return row;
}

json rejected_json(const RejectedEntry& r) {
  json reasons = json::array();
  for (RejectReason reason : r.reasons) reasons.push_back(reason_name(reason));
  return {{"entry", entry_json(r.entry)},
          {"centroid_ch", number(r.centroid_ch)},
          {"reasons", reasons},
          {"merged_into", r.merged_into},
          {"rebin", r.rebin}};
}

json value_json(const FieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return number(*d);
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  // Whatever is left must be a list of doubles: std::get throws for any other alternative, so a
  // type added to FieldValue needs its own line above.
  return numbers(std::get<std::vector<double>>(v));
}

json note_json(const Note& note) {
  // Starts as an object so that a note without values gives {} and not null. A name that occurs
  // twice keeps its last value.
  json values = json::object();
  for (const auto& [name, value] : note.values) values[name] = value_json(value);
  json settings = json::array();
  for (Setting s : note.try_next) settings.push_back(setting_name(s));
  return {{"code", note_code_name(note.code)},
          {"text", note.text},
          {"values", values},
          {"try_next", settings}};
}

json settings_json(const SearchSettings& s) {
  return {{"rebin", s.rebin},
          {"offset", s.offset},
          {"filter", s.filter},
          {"factor", number(s.factor)},
          {"first_library_ch", s.first_library_ch},
          {"last_library_ch", s.last_library_ch},
          {"detector_fwhm_ch", number(s.detector_fwhm_ch)},
          {"fwhm_at_ch", number(s.fwhm_at_ch)},
          {"fwhm_source", fwhm_source_name(s.fwhm_source)},
          {"rebin_chosen", s.rebin_chosen},
          {"filter_chosen", s.filter_chosen},
          {"rebins", s.rebins}};
}

// FNV-1a over the counts: the library spectrum is 8192 numbers, too many to list usefully.
uint64_t counts_checksum(const std::vector<int32_t>& counts) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int32_t c : counts) {
    // Each step takes a whole 32-bit count, not a single byte, so a bytewise FNV-1a gives another
    // result. The cast keeps a negative count from being sign-extended into the upper half of h.
    h ^= static_cast<uint32_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

void differ(const json& a, const json& b, const std::string& path, std::vector<std::string>& out,
            size_t limit) {
  // Checked on entry to each call: once the limit is reached, the calls still to come return at
  // once.
  if (out.size() >= limit) return;
  const auto note = [&](const std::string& what) { out.push_back(path + ": " + what); };
  // Numbers come before the type check because the parser stores a non-negative integer as
  // unsigned, while an int64_t written here is signed; their types differ though the values agree.
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    // No tolerance is needed, since dump writes enough digits for a double to parse back to the
    // same bits. Thus 120.5 and 120.50000000000001 differ, and so do 0.0 and -0.0.
    if (std::bit_cast<uint64_t>(x) != std::bit_cast<uint64_t>(y))
      note(a.dump() + " != " + b.dump());
    return;
  }
  // A value that turned from finite to unknown ends here, as number against null. Past this line
  // both sides have the same type.
  if (a.type() != b.type()) return note(a.dump() + " != " + b.dump());
  if (a.is_object()) {
    for (const auto& [key, value] : a.items()) {
      if (!b.contains(key)) {
        note("field " + key + " missing");
        continue;
      }
      // The path grows with the descent: "rows", then "rows[0]", then "rows[0].net_area_counts".
      // The empty root path adds no leading dot.
      differ(value, b.at(key), path.empty() ? key : path + "." + key, out, limit);
    }
    // The first loop has compared the shared keys, so only those b alone has remain. Key order
    // does not count as a difference.
    for (const auto& [key, value] : b.items())
      if (!a.contains(key)) note("field " + key + " not in the golden file");
    return;
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      note(std::to_string(a.size()) + " items != " + std::to_string(b.size()) + " items");
    // The common items are compared even when the lengths differ: with 2 against 3 items, indexes
    // 0 and 1. An item inserted at the front therefore also shows as changes in the items it
    // shifts.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      differ(a[i], b[i], path + "[" + std::to_string(i) + "]", out, limit);
    return;
  }
  // Strings, booleans and nulls arrive here.
  if (a != b) note(a.dump() + " != " + b.dump());
}

}  // namespace

// A case's name is both its golden file's name and its test's name, so it must be unique and hold
// only letters, digits and underscores. Several cases may share one spectrum.
const std::vector<GoldenCase>& golden_cases() {
  static const std::vector<GoldenCase> cases = [] {
    std::vector<GoldenCase> c;
    // The summed peak list (the peak-shape fit off), and beside it the fitted one.
    PeakListOptions summed;
    // The range and width cases copy these options, so they leave the fit off too.
    summed.fit = false;
    c.push_back({"hpge_doublet", "hpge_doublet.Spe", summed});
    PeakListOptions range = summed;
    range.first_ch = 1000;
    range.last_ch = 3000;
    range.factor = 3.0;
    c.push_back({"hpge_doublet_range_factor3", "hpge_doublet.Spe", range});
    c.push_back({"hpge_shape_cal", "hpge_shape_cal.Spe", summed});
    c.push_back({"nai_sources", "nai_sources.Spe", summed});
    c.push_back({"nai_fine", "nai_fine.Spe", summed});
    c.push_back({"handheld_256", "handheld_256.Spe", summed});
    PeakListOptions width = summed;
    // With a width given, match_resolution takes it as it stands and neither reads the file's
    // calibration nor measures the counts.
    width.fwhm_ch = 5.0;
    c.push_back({"handheld_256_fwhm5", "handheld_256.Spe", width});
    c.push_back({"hpge_doublet_fitted", "hpge_doublet.Spe", {}});
    c.push_back({"hpge_shape_cal_fitted", "hpge_shape_cal.Spe", {}});
    c.push_back({"nai_sources_fitted", "nai_sources.Spe", {}});
    c.push_back({"handheld_256_fitted", "handheld_256.Spe", {}});
    return c;
  }();
  return cases;
}

json peak_list_json(const PeakList& list) {
  json rows = json::array();
  for (const PeakRow& r : list.rows) rows.push_back(row_json(r, list.shapes_fitted));
  json rejected = json::array();
  for (const RejectedEntry& r : list.rejected) rejected.push_back(rejected_json(r));
  json below = json::array();
  // These rows go without fit fields even when the list's shapes were fitted.
  for (const PeakRow& r : list.below_threshold) below.push_back(row_json(r, false));
  json table = json::array();
  for (const morvex::PeakEntry& e : list.library_table) table.push_back(entry_json(e));
  json warnings = json::array();
  for (const Note& w : list.warnings) warnings.push_back(note_json(w));
  return {{"rows", rows},
          {"rejected", rejected},
          {"below_threshold", below},
          {"settings", settings_json(list.settings)},
          {"library_table", table},
          {"warnings", warnings},
          {"nothing_found", list.nothing_found ? note_json(*list.nothing_found) : json(nullptr)},
          {"outside_range", list.outside_range},
          {"live_time_s", number(list.live_time_s)},
          {"calibration", numbers(list.calibration)},
          {"input_channels", list.input_channels},
          {"library",
           {{"rebin", list.library.rebin},
            {"offset", list.library.offset},
            {"input_channels", list.library.input_channels},
            {"filled_channels", list.library.filled_channels},
            {"energy_calibration", numbers(list.library.energy_calibration)},
            {"counts_fnv1a", counts_checksum(list.library.counts)},
            {"warnings", list.library.warnings}}}};
}

json compute_case(const GoldenCase& c, const std::string& folder) {
  // Spectra lie in the same folder as the golden files. Only the first spectrum of a file is used,
  // and at(0) throws if there is none.
  const io::SpectrumFile file = io::read_spectrum_file(folder + "/" + c.spectrum);
  // A new Library for each call keeps one case's spectrum and results from reaching the next.
  auto lib = std::make_unique<morvex::Library>();
  return peak_list_json(find_peak_list(*lib, file.spectra.at(0), c.options));
}

std::vector<std::string> differences(const json& expected, const json& actual, size_t limit) {
  std::vector<std::string> out;
  differ(expected, actual, "", out, limit);
  return out;
}

}  // namespace morvex::analysis::golden
