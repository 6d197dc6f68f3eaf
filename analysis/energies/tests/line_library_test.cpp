// The line library compiled in: every nuclide the tools promise, the invariants of its rows, a few
// anchor values, and the parser's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "morvexcalc_analysis/line_library.hpp"

namespace {

using namespace morvex::analysis;

TEST(LineLibrary, HoldsTheNuclidesThatSpectroscopistsLookFor) {
  const LineLibrary& library = line_library();
  for (const char* name :
       {"Am-241",       "Ba-133", "Cd-109",  "Co-57",  "Co-60",  "Cs-137", "Eu-152", "Mn-54",
        "Na-22",        "Y-88",   "U-238",   "Ra-226", "Pb-214", "Bi-214", "Pb-210", "Th-234",
        "Pa-234m",      "Th-232", "Ac-228",  "Pb-212", "Bi-212", "Tl-208", "U-235",  "K-40",
        "Annihilation", "Pb-XR",  "I-131",   "Tc-99m", "F-18",   "Ir-192", "Se-75",  "Cs-134",
        "Eu-154",       "Eu-155", "Ag-110m", "Sb-125", "Zr-95",  "Nb-95",  "Ru-103", "Ce-144"}) {
    const LibraryNuclide* n = library.find(name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(n->name, name);
    EXPECT_FALSE(n->lines.empty()) << name;
    for (const LibraryLine& l : n->lines) {
      EXPECT_FALSE(l.source.empty()) << name << " " << l.energy_kev;
      EXPECT_GT(l.intensity_pct, 0.0);
    }
    if (std::string(name) != "Annihilation" && std::string(name) != "Pb-XR") {
      EXPECT_GT(n->half_life_s, 0.0) << name;
    }
  }
}

// What a user of the library relies on, row by row: a source and a word on its check, emission
// probabilities that are probabilities, a half-life for every nuclide, each line of a nuclide once,
// and the annihilation line at one energy wherever it appears.
TEST(LineLibrary, EveryRowKeepsTheInvariantsAUserReliesOn) {
  constexpr double electron_rest_kev = 510.99895;
  const LineLibrary& library = line_library();
  size_t rows = 0;
  for (const LibraryNuclide& n : library.nuclides) {
    SCOPED_TRACE(n.name);
    const bool pseudo = n.name == "Annihilation" || n.name == "Pb-XR";
    if (pseudo) {
      EXPECT_TRUE(std::isnan(n.half_life_s));
    } else {
      EXPECT_TRUE(std::isfinite(n.half_life_s) && n.half_life_s > 0);
    }
    EXPECT_GT(n.series_fraction, 0.0);
    EXPECT_LE(n.series_fraction, 1.0);
    if (!n.series.empty()) {
      // A series is named after its head, which the library holds as a member.
      const LibraryNuclide* head = library.find(n.series);
      ASSERT_NE(head, nullptr) << n.series;
      EXPECT_EQ(head->series, n.series);
    }
    ASSERT_FALSE(n.lines.empty());
    for (size_t i = 0; i < n.lines.size(); ++i) {
      const LibraryLine& l = n.lines[i];
      SCOPED_TRACE(l.energy_kev);
      ++rows;
      EXPECT_FALSE(l.source.empty());
      EXPECT_TRUE(l.checked == "no" || l.checked == "codata" || l.checked.rfind("lara:", 0) == 0)
          << l.checked;
      EXPECT_GT(l.intensity_pct, 0.0);
      // Two photons per positron: an annihilation line may reach 200 per 100 decays.
      EXPECT_LE(l.intensity_pct, l.kind == LineKind::annihilation ? 200.0 : 100.0);
      if (l.kind == LineKind::annihilation) {
        EXPECT_EQ(l.energy_kev, electron_rest_kev);
      }
      if (l.kind == LineKind::xray) {
        EXPECT_LT(l.energy_kev, 120.0);  // K X-rays of lead and below
      }
      if (i > 0) {
        EXPECT_LT(n.lines[i - 1].energy_kev, l.energy_kev);  // sorted, none twice
      }
    }
  }
  EXPECT_GT(rows, 150u);
}

struct KnownLine {
  const char* nuclide;
  double energy_kev;
  double intensity_pct;
  double half_life_s;
};

// A few anchor values, against the evaluations the data file names, to catch a slipped column.
TEST(LineLibrary, AnchorLinesReadBackAsEvaluated) {
  const KnownLine anchors[] = {
      {"Cs-137", 661.6553, 85.01, 30.018 * 365.2422 * 86400},
      {"Co-60", 1332.492, 99.9826, 5.2711 * 365.2422 * 86400},
      {"Tc-99m", 140.511, 88.5, 6.0067 * 3600},
      {"Tl-208", 2614.511, 99.755, 3.058 * 60},
      {"K-40", 1460.822, 10.34, 1.2522e9 * 365.2422 * 86400},
  };
  for (const KnownLine& k : anchors) {
    const LibraryNuclide* n = line_library().find(k.nuclide);
    ASSERT_NE(n, nullptr);
    bool found = false;
    for (const LibraryLine& l : n->lines)
      if (l.energy_kev == k.energy_kev) {
        found = true;
        EXPECT_EQ(l.intensity_pct, k.intensity_pct) << k.nuclide;
      }
    EXPECT_TRUE(found) << k.nuclide;
    EXPECT_NEAR(n->half_life_s, k.half_life_s, 1e-9 * k.half_life_s) << k.nuclide;
  }
}

TEST(LineLibrary, ASeriesStandsForItsMembersScaledByTheirBranch) {
  const auto lines = lines_of_sources(line_library(), {"Th-232"});
  bool tl208 = false;
  bool ac228 = false;
  for (const ReferenceLine& l : lines) {
    EXPECT_EQ(l.group, "Th-232");
    if (l.nuclide == "Tl-208" && l.energy_kev == 2614.511) {
      tl208 = true;
      EXPECT_NEAR(l.intensity_pct, 99.755 * 0.3593, 1e-9);
    }
    if (l.nuclide == "Ac-228") ac228 = true;
  }
  EXPECT_TRUE(tl208);
  EXPECT_TRUE(ac228);
  EXPECT_THROW(lines_of_sources(line_library(), {"Xx-999"}), LineLibraryError);
  // Names are found whatever their case.
  EXPECT_EQ(lines_of_sources(line_library(), {"cs-137"}).front().nuclide, "Cs-137");
}

TEST(LineLibrary, MalformedFilesAreRefusedNamingTheLine) {
  const char* header =
      "nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,"
      "series_fraction,source\n";
  const char* checked_header =
      "nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,"
      "series_fraction,source,checked\n";
  const std::string bad[] = {
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,y,,,\n",               // no source
      std::string(header) + "Cs-137,abc,85.1,g,30.05,y,,,DDEP\n",               // energy
      std::string(header) + "Cs-137,661.657,85.1,q,30.05,y,,,DDEP\n",           // kind
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,yr,,,DDEP\n",          // unit
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,y,,,DDEP,x\n",         // extra field
      std::string(header) + "Tl-208,583.187,85,g,3,min,Th-232,1.5,ENSDF\n",     // fraction
      std::string(header),                                                      // no lines
      "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\n",                                 // no header
      std::string(checked_header) + "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\n",   // no check
      std::string(checked_header) + "Cs-137,661.657,85.1,g,30.05,y,,,DDEP,\n",  // empty check
      "nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,series_fraction,src\n"
      "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\n",  // a column named otherwise
      "nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,series_fraction,source,checked,"
      "note\nCs-137,661.657,85.1,g,30.05,y,,,DDEP,no,x\n",  // a column the library does not know
      std::string(header) + "Cs-137,661.657,101,g,30.05,y,,,DDEP\n",  // more than once a decay
      std::string(header) + "Na-22,510.99895,201,a,2.6,y,,,DDEP\n",   // more than two a positron
      std::string(header) +
          "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\nCs-137,32.19,3.6,x,30.05,y,,,"
          "DDEP\nCs-137,661.657,85.1,g,30.05,y,,,DDEP\n",  // a line twice
  };
  for (const std::string& text : bad) {
    try {
      parse_line_library(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const LineLibraryError& e) {
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
  }
  // The check column may be left out; where it is given, each line's is read.
  const LineLibrary without =
      parse_line_library(std::string(header) + "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\n");
  EXPECT_EQ(without.nuclides.at(0).lines.at(0).checked, "");
  const LineLibrary with = parse_line_library(
      std::string(checked_header) +
      "Cs-137,661.657,85.1,g,30.05,y,,,DDEP,no\nCs-137,32.194,3.6,x,30.05,y,,,DDEP,lara:Cs-137\n");
  ASSERT_EQ(with.nuclides.at(0).lines.size(), 2u);
  EXPECT_EQ(with.nuclides[0].lines[0].checked, "lara:Cs-137");  // by rising energy
  EXPECT_EQ(with.nuclides[0].lines[1].checked, "no");
}

TEST(LineLibrary, UncertaintiesOfIntensitiesAndHalfLives) {
  const std::string header =
      "nuclide,energy_keV,intensity_pct,kind,half_life,unit,series,series_fraction,source,checked,"
      "intensity_sigma_pct,half_life_sigma\n";
  const LineLibrary parsed =
      parse_line_library(header +
                         "Co-57,122.06,85.49,g,271.81,d,,,DDEP,no,0.14,0.04\n"
                         "Co-57,136.47,10.71,g,271.81,d,,,DDEP,no,,0.04\n"
                         "Cs-137,661.66,85.01,g,30.018,y,,,DDEP,no,,\n");
  const LibraryNuclide& co = parsed.nuclides.at(0);
  EXPECT_DOUBLE_EQ(co.half_life_sigma_s, 0.04 * 86400.0);  // in seconds, as the half-life
  EXPECT_DOUBLE_EQ(co.lines.at(0).intensity_sigma_pct, 0.14);
  EXPECT_TRUE(std::isnan(co.lines.at(1).intensity_sigma_pct));  // empty: not given
  EXPECT_TRUE(std::isnan(parsed.nuclides.at(1).half_life_sigma_s));
  for (const char* line : {"Co-57,122.06,85.49,g,271.81,d,,,DDEP,no,-0.1,0.04\n",
                           "Co-57,122.06,85.49,g,271.81,d,,,DDEP,no,0.1,x\n",
                           "Co-57,122.06,85.49,g,271.81,d,,,DDEP,no,0.1,0.04\n"
                           "Co-57,136.47,10.71,g,271.81,d,,,DDEP,no,0.1,0.05\n"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parse_line_library(header + line), LineLibraryError);
  }
  // The compiled library, as DDEP gives them for the check sources' nuclides.
  const LibraryNuclide* cs = line_library().find("Cs-137");
  ASSERT_NE(cs, nullptr);
  EXPECT_NEAR(cs->half_life_sigma_s / cs->half_life_s, 0.022 / 30.018, 1e-12);
  for (const char* name : {"Ba-133", "Co-57", "Eu-152", "Cs-137", "Am-241", "Co-60"}) {
    SCOPED_TRACE(name);
    const LibraryNuclide* n = line_library().find(name);
    ASSERT_NE(n, nullptr);
    EXPECT_GT(n->half_life_sigma_s, 0.0);
    for (const LibraryLine& l : n->lines) {
      EXPECT_GT(l.intensity_sigma_pct, 0.0) << l.energy_kev;
      EXPECT_LT(l.intensity_sigma_pct, 0.1 * l.intensity_pct) << l.energy_kev;
    }
  }
}

}  // namespace
