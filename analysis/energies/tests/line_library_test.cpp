// The line library compiled in: every nuclide the tools promise, every line with its source, and
// the parser's refusals.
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

struct KnownLine {
  const char* nuclide;
  double energy_kev;
  double intensity_pct;
  double half_life_s;
};

// A few anchor values, against the evaluations the data file names, to catch a slipped column.
TEST(LineLibrary, AnchorLinesReadBackAsEvaluated) {
  const KnownLine anchors[] = {
      {"Cs-137", 661.657, 85.10, 30.05 * 365.2422 * 86400},
      {"Co-60", 1332.492, 99.9826, 5.2711 * 365.2422 * 86400},
      {"Tc-99m", 140.511, 89.06, 6.0067 * 3600},
      {"Tl-208", 2614.511, 99.754, 3.053 * 60},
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
      EXPECT_NEAR(l.intensity_pct, 99.754 * 0.3594, 1e-9);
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
  const std::string bad[] = {
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,y,,,\n",            // no source
      std::string(header) + "Cs-137,abc,85.1,g,30.05,y,,,DDEP\n",            // energy
      std::string(header) + "Cs-137,661.657,85.1,q,30.05,y,,,DDEP\n",        // kind
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,yr,,,DDEP\n",       // unit
      std::string(header) + "Cs-137,661.657,85.1,g,30.05,y,,,DDEP,x\n",      // extra field
      std::string(header) + "Tl-208,583.187,85,g,3,min,Th-232,1.5,ENSDF\n",  // fraction
      std::string(header),                                                   // no lines
      "Cs-137,661.657,85.1,g,30.05,y,,,DDEP\n",                              // no header
  };
  for (const std::string& text : bad) {
    try {
      parse_line_library(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const LineLibraryError& e) {
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
  }
}

}  // namespace
