// The writers: every reader's record written as .Spe, N42-2011 and CSV reads back as the same
// record; text cannot escape its field; files are written atomically.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "binary_builders.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "morvexcalc_io/spectrum_writer.hpp"
#include "text_builders.hpp"

namespace morvex::io {
namespace {

using namespace testing;

bool same_time(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// What a writer keeps, compared field by field. .Spe holds both times or neither.
void expect_kept(const SpectrumRecord& in, const SpectrumRecord& out, OutputFormat format,
                 const std::string& label) {
  EXPECT_EQ(out.counts, in.counts) << label;
  EXPECT_EQ(out.energy_calibration, in.energy_calibration) << label;
  EXPECT_EQ(out.start_time, in.start_time) << label;
  EXPECT_EQ(out.name, in.name) << label;
  const bool pair = !std::isnan(in.live_time_s) && !std::isnan(in.real_time_s);
  if (format != OutputFormat::spe || pair) {
    EXPECT_TRUE(same_time(out.live_time_s, in.live_time_s)) << label << " " << out.live_time_s;
    EXPECT_TRUE(same_time(out.real_time_s, in.real_time_s)) << label << " " << out.real_time_s;
  } else {
    EXPECT_TRUE(std::isnan(out.live_time_s) && std::isnan(out.real_time_s)) << label;
  }
  if (format == OutputFormat::spe) {
    EXPECT_EQ(out.rois, in.rois) << label;
    EXPECT_EQ(out.fwhm_calibration, in.fwhm_calibration) << label;
  }
  if (format == OutputFormat::n42) {
    EXPECT_EQ(out.is_background, in.is_background) << label;
  }
}

void round_trip_every_writer(const SpectrumFile& file, const std::string& label) {
  for (const auto& [format, extension] :
       {std::pair{OutputFormat::spe, ".Spe"}, std::pair{OutputFormat::n42, ".n42"},
        std::pair{OutputFormat::csv, ".csv"}}) {
    for (size_t i = 0; i < file.spectra.size(); ++i) {
      const std::string name = label + "[" + std::to_string(i) + "]" + extension;
      const SpectrumFile back = parse_spectrum(format_spectrum(file.spectra[i], format), name);
      ASSERT_EQ(back.spectra.size(), 1u) << name;
      expect_kept(file.spectra[i], back.spectra[0], format, name);
    }
  }
}

std::string fixture(const std::string& name) {
  return std::string(MORVEXCALC_IO_FIXTURES) + "/" + name;
}

TEST(Writers, EveryReaderTimesEveryWriterOnTheSyntheticExamples) {
  std::vector<uint32_t> cnf_counts(256, 3);
  const std::pair<std::string, std::string> examples[] = {
      {"chn", chn_bytes({7, 0, 4294967295u, 12})},
      {"radware", radware_bytes({1.5f, 0.0f, 1e6f, 3.25f}, true)},
      {"cnf", cnf_bytes(cnf_counts)},
      {"spc", spc_bytes({1, 0, 2147483647, 7})},
      {"spc real", spc_bytes({1.5, 0.125, 3e7}, true)},
      {"resultdata", resultdata_text({5, 6, 7}, {1, 2, 3})},
      {"mca", mca_text({3, 4, 5, 6})},
      {"iec", iec_text({40680, 41390, 41100, 40900, 41720, 41790})},
      {"ims", ims_text({9, 8, 7, 6, 5, 4, 3})},
      {"spe shape", "$DATA:\n0 1\n5\n6\n$SHAPE_CAL:\n3\n1.5 0.01 0\n"},
  };
  for (const auto& [label, bytes] : examples)
    round_trip_every_writer(parse_spectrum(bytes, label), label);
  for (const char* name : {"full.Spe", "data_only.Spe", "two_detectors_2006.n42",
                           "two_detectors_2011.n42", "columns.csv", "one_per_line.txt"})
    round_trip_every_writer(read_spectrum_file(fixture(name)), name);
}

TEST(Writers, EveryReaderTimesEveryWriterOnTheMeasuredSpectra) {
  const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
  const std::filesystem::path dir = env ? env : "../shared/spectra";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no spectra folder at " << dir;
  // Every spectrum file of the folder and its subfolders (other writers' variants, handheld
  // exports); the licences and the reference peak lists are no spectra.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string parent = entry.path().parent_path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() == ".md" || parent == "licenses" ||
        parent == "reference")
      continue;
    round_trip_every_writer(read_spectrum_file(entry.path().string()), entry.path().string());
    ++files;
  }
  EXPECT_GE(files, 16u);
}

// A calibration that is not finite everywhere (a line through two points a hair apart, a stored
// NaN) is dropped at reading with a warning, so that every writer's file of the record reads.
TEST(Writers, NonFiniteCalibrationsAreDroppedAtReadingAndNeverWritten) {
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
    return text.replace(at, from.size(), to);
  };
  std::string cnf = cnf_bytes(std::vector<uint32_t>(256, 3));
  put_le(cnf, 0x400 + 0x30 + 0x100 + 0x44, 0xffffffffu, 4);  // a NaN coefficient
  std::string chn = chn_bytes({1, 2, 3});
  put_le(chn, 32 + 12 + 8, 0x7f800000u, 4);  // an infinite slope
  const std::pair<std::string, std::string> inputs[] = {
      {"mca two points",
       replaced(mca_text({1, 2, 3}), "322 13950.000000", "1.0000000000000002 1e308")},
      {"mca overflowing offset", replaced(replaced(mca_text({1, 2, 3}), "1 0.000000", "1000000 0"),
                                          "322 13950.000000", "1000001 1e308")},
      {"ims two points",
       replaced(ims_text({1, 2, 3}), " 100.5  401.0 0.1\n 300.5 1201.0 0.1\n 600.5 2401.0 0.1",
                " -1e308 1.0 0.1\n 1e308 1.0000000000000002 0.1")},
      {"cnf nan", cnf},
      {"chn infinite", chn},
  };
  for (const auto& [label, bytes] : inputs) {
    const SpectrumFile file = parse_spectrum(bytes, label);
    const SpectrumRecord& r = file.spectra.at(0);
    EXPECT_TRUE(r.energy_calibration.empty()) << label;
    bool warned = false;
    for (const std::string& w : r.warnings)
      warned = warned || w.find("calibration") != std::string::npos;
    EXPECT_TRUE(warned) << label;
    round_trip_every_writer(file, label);
  }
  // A record a host builds that no reader would take back is refused by every writer.
  SpectrumRecord good;
  good.counts = {1, 2, 3};
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<const char*, SpectrumRecord>> bad(5, {"", good});
  bad[0] = {"nan count", good};
  bad[0].second.counts[1] = nan;
  bad[1] = {"inf calibration", good};
  bad[1].second.energy_calibration = {0.0, inf};
  bad[2] = {"nan fwhm", good};
  bad[2].second.fwhm_calibration = {nan};
  bad[3] = {"inf live time", good};
  bad[3].second.live_time_s = inf;
  bad[4] = {"negative real time", good};
  bad[4].second.real_time_s = -1.0;
  for (const auto& [label, record] : bad)
    for (const OutputFormat format : {OutputFormat::spe, OutputFormat::n42, OutputFormat::csv})
      EXPECT_THROW(format_spectrum(record, format), WriteError) << label;
  EXPECT_NO_THROW(format_spectrum(good, OutputFormat::n42));  // unknown times are no fault
}

TEST(Writers, TextCannotOpenASectionOrARow) {
  SpectrumRecord r;
  r.name = "evil\n$DATA:\n0 0\n999";
  r.start_time = "$ROI:\r\n1\n0 0";
  r.counts = {1, 2};
  for (const OutputFormat format : {OutputFormat::spe, OutputFormat::n42, OutputFormat::csv}) {
    const SpectrumRecord back = parse_spectrum(format_spectrum(r, format), "x").spectra.at(0);
    EXPECT_EQ(back.counts, r.counts);
    EXPECT_TRUE(back.rois.empty());
    if (format == OutputFormat::n42) {
      EXPECT_EQ(back.name, r.name);  // XML keeps it, escaped
    }
  }
  r.name = "<Spectrum> & \"quotes\" </RadInstrumentData>";
  EXPECT_EQ(parse_spectrum(format_spectrum(r, OutputFormat::n42), "x").spectra.at(0).name, r.name);
}

TEST(Writers, FormatFromTheNameAndAtomicFiles) {
  EXPECT_EQ(output_format_named("out/a.SPE"), OutputFormat::spe);
  EXPECT_EQ(output_format_named("a.n42"), OutputFormat::n42);
  EXPECT_EQ(output_format_named("a.xml"), OutputFormat::n42);
  EXPECT_EQ(output_format_named("csv"), OutputFormat::csv);
  EXPECT_EQ(output_format_named("a.chn"), std::nullopt);
  EXPECT_EQ(output_format_named("dir.spe/file"), std::nullopt);

  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "writers";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SpectrumRecord r;
  r.counts = {4, 5, 6};
  const std::string path = (dir / "out.Spe").string();
  { std::ofstream(path) << "old contents"; }
  write_spectrum_file(r, path, OutputFormat::spe);
  EXPECT_EQ(read_spectrum_file(path).spectra.at(0).counts, r.counts);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  EXPECT_THROW(write_spectrum_file(r, (dir / "missing" / "x.csv").string(), OutputFormat::csv),
               WriteError);
  EXPECT_EQ(read_spectrum_file(path).spectra.at(0).counts, r.counts);  // left as it was
  EXPECT_THROW(write_spectrum_file(SpectrumRecord{}, path, OutputFormat::spe), WriteError);
  // A link stays a link and the file it names gets the spectrum; a FIFO or device is written
  // in place (here a link to one, as /dev/stdout is).
  const std::string link = (dir / "link.Spe").string();
  std::filesystem::create_symlink("out.Spe", link);
  r.counts = {7, 8};
  write_spectrum_file(r, link, OutputFormat::spe);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_spectrum_file(path).spectra.at(0).counts, r.counts);
  // A link to nothing is refused and left a link, as opening it for writing would refuse it.
  const auto dangling = dir / "dangling.csv";
  std::filesystem::create_symlink("nowhere/x.csv", dangling);
  EXPECT_THROW(write_spectrum_file(r, dangling.string(), OutputFormat::csv), WriteError);
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  std::filesystem::create_symlink("/dev/null", dir / "null.csv");
  write_spectrum_file(r, (dir / "null.csv").string(), OutputFormat::csv);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "null.csv"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  // A link to an open stream, as /dev/stdout is when output is redirected to a file, is
  // written through: the stream gets the bytes and the link stays.
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  const auto through = dir / "stream.csv";
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(fileno(stream)), through);
  write_spectrum_file(r, through.string(), OutputFormat::csv);
  EXPECT_TRUE(std::filesystem::is_symlink(through));
  std::fseek(stream, 0, SEEK_END);
  EXPECT_GT(std::ftell(stream), 0);
  std::fclose(stream);
}

}  // namespace
}  // namespace morvex::io
