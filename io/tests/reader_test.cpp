// The readers: what each format yields, recognition by content, and one clear message naming
// the file and the line or byte for every malformed input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "binary_builders.hpp"
#include "formats.hpp"
#include "fuzz_check.hpp"
#include "morvexcalc_io/spectrum_file.hpp"
#include "text_builders.hpp"

namespace morvex::io {
namespace {

using testing::chn_bytes;
using testing::cnf_bytes;
using testing::radware_bytes;

// MORVEXCALC_IO_FIXTURES is a macro that the build must define as a string naming the folder; the
// slash is added here.
std::string fixture(const std::string& name) {
  return std::string(MORVEXCALC_IO_FIXTURES) + "/" + name;
}

// Binary mode keeps every byte as stored, including line ends. A file that cannot be opened gives
// an empty string and no error, so the existence of the file has to be checked before the call.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SpeReader, ReadsEverySectionAndPrefersMcaCalOverEnerFit) {
  const SpectrumFile f = read_spectrum_file(fixture("full.Spe"));
  ASSERT_EQ(f.format, "spe");
  ASSERT_EQ(f.spectra.size(), 1u);
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.name, "HPGe test sample");
  EXPECT_EQ(s.counts, (std::vector<double>{0, 1, 2, 3, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(s.live_time_s, 120.0);
  EXPECT_EQ(s.real_time_s, 125.0);
  EXPECT_EQ(s.start_time, "2024-03-14T09:26:53");
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{2.0, 0.25, 0.001}));
  EXPECT_EQ(s.rois, (std::vector<std::pair<int64_t, int64_t>>{{2, 4}, {6, 8}}));
  ASSERT_FALSE(s.metadata.empty());
  // The section's text is kept as metadata under its name, without the $ and the colon, and its
  // lines are joined by a newline.
  EXPECT_EQ(s.metadata[0].first, "SPEC_REM");
  EXPECT_EQ(s.metadata[0].second, "DET# 2\nAP# bench");
}

TEST(SpeReader, FilesWithOnlySomeSections) {
  const SpectrumRecord s = read_spectrum_file(fixture("data_only.Spe")).spectra[0];
  EXPECT_EQ(s.counts, (std::vector<double>{5, 6, 7, 8, 9}));
  // An absent time is NaN, not 0, so that "not given" can be told from a stored zero. NaN compares
  // unequal to itself, hence isnan and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(s.live_time_s));
  EXPECT_TRUE(s.energy_calibration.empty());
  EXPECT_TRUE(s.start_time.empty());

  // $ENER_FIT alone calibrates; an all-zero $MCA_CAL does not hide it.
  const auto e =
      parse_spectrum("$DATA:\n0 1\n4 5\n$ENER_FIT:\n0.5 0.125\n$MCA_CAL:\n3\n0 0 0\n", "e.Spe");
  EXPECT_EQ(e.spectra[0].energy_calibration, (std::vector<double>{0.5, 0.125}));

  // A first channel above 0 keeps channel numbers: the channels below it read 0.
  const auto shifted = parse_spectrum("$DATA:\n2 3\n7 8\n", "s.Spe");
  EXPECT_EQ(shifted.spectra[0].counts, (std::vector<double>{0, 0, 7, 8}));

  // Counts lines of plain digits and those that need the general number parser give the same
  // values, mixed in any way: the range on the header line, blank lines, commas, tabs, signs,
  // decimals, exponents, more than 15 digits, blanks other than spaces at a line's ends, and
  // lines ended by \r, \r\n or nothing.
  const auto mixed = parse_spectrum(
      "$DATA: 0 9\r\n\r\n 1,2\t3 \n+4 5.5e0\r\f6\v\n0000000000000007 12345678901234567890\r\n"
      "  \n8  \t,9",
      "m.Spe");
  // Ten counts for the declared range 0 to 9. The twenty-digit count is above 2^53, so it is
  // expected as the nearest double, the same rounding that the literal here gets.
  EXPECT_EQ(mixed.spectra[0].counts,
            (std::vector<double>{1, 2, 3, 4, 5.5, 6, 7, 12345678901234567890.0, 8, 9}));

  // Plain counts only, in every arrangement the plain reading allows: the same values.
  const auto plain = parse_spectrum(
      "$DATA:\r\n0 6\r\n        1,2\t3\r4\r\n\r\n000000000000005 123456789012345\n  , \n9\n",
      "p.Spe");
  // Fifteen digits stay below 2^53, about 9.007e15, so each of these counts is an exact double.
  // The field 000000000000005 has fifteen digits too and must read as 5, and the line with a lone
  // comma adds no count.
  EXPECT_EQ(plain.spectra[0].counts, (std::vector<double>{1, 2, 3, 4, 5, 123456789012345.0, 9}));
  // A count of more digits than the plain reading takes, last in the file: read all the same.
  EXPECT_EQ(parse_spectrum("$DATA:\n0 1\n7 1234567890123456789", "q.Spe").spectra[0].counts,
            (std::vector<double>{7, 1234567890123456789.0}));

  // A line whose plain counts run past any buffer before a field that is not plain: every count
  // of it once, in order.
  std::string line;
  std::vector<double> expected;
  // The fields 0 to 1499 and their blanks come to 6390 characters on one line. Each value equals
  // its index, so a count that is repeated or lost when the reader changes method shifts all that
  // follow and shows up.
  for (int i = 0; i < 1500; ++i) {
    line += std::to_string(i) + " ";
    expected.push_back(i);
  }
  // The long line ends in 5e-1, read as 0.5, and the next line holds 7: with the 1500 plain counts
  // that makes 1502, which is the declared range 0 to 1501.
  expected.push_back(0.5);
  expected.push_back(7);
  const auto long_line =
      parse_spectrum("$DATA:\n0 1501\n" + line + "5e-1\n7\n", "l.Spe").spectra[0].counts;
  EXPECT_EQ(long_line, expected);
}

TEST(N42Reader, Schema2006CountedZeroesCalibrationTimesAndDetectors) {
  const SpectrumFile f = read_spectrum_file(fixture("two_detectors_2006.n42"));
  ASSERT_EQ(f.format, "n42");
  ASSERT_EQ(f.spectra.size(), 2u);
  const SpectrumRecord& a = f.spectra[0];
  EXPECT_EQ(a.name, "A1");
  // In CountedZeroes data a 0 is followed by the length of its run, so these eight channels could
  // be stored as 3 0 4 7 0 1 9: four zeros after the 3, one after the 7.
  EXPECT_EQ(a.counts, (std::vector<double>{3, 0, 0, 0, 0, 7, 0, 9}));
  EXPECT_EQ(a.real_time_s, 62.5);
  EXPECT_EQ(a.live_time_s, 60.25);
  EXPECT_EQ(a.start_time, "2010-04-17T17:33:19.409Z");  // from the enclosing element
  EXPECT_EQ(a.energy_calibration, (std::vector<double>{0.5, 0.25, 0.001}));
  const SpectrumRecord& b = f.spectra[1];
  EXPECT_EQ(b.name, "B1");
  EXPECT_EQ(b.counts, (std::vector<double>{1, 2, 3, 4.5}));          // uncompressed, float kept
  EXPECT_EQ(b.energy_calibration, (std::vector<double>{1.0, 2.0}));  // MeV to keV
}

TEST(N42Reader, ChannelDataOfAnySeparatorsAndNumbers) {
  // Plain counts in one pass, other numbers token by token: the same values either way, with
  // every separator the element may hold, a count longer than 15 digits and one not whole.
  const auto counts = [](const std::string& data) {
    return parse_spectrum("<N42InstrumentData><Spectrum><ChannelData>" + data +
                              "</ChannelData></Spectrum></N42InstrumentData>",
                          "c.n42")
        .spectra[0]
        .counts;
  };
  EXPECT_EQ(counts(" 1,2\t3\r\n 4\n"), (std::vector<double>{1, 2, 3, 4}));
  // The nineteen-digit count sits between plain ones: those before it must not be read twice or
  // dropped when the reader turns to its general parsing. The value itself is above 2^53 and
  // compares after rounding to a double.
  EXPECT_EQ(counts("1 2 1234567890123456789 3"),
            (std::vector<double>{1, 2, 1234567890123456789.0, 3}));
  EXPECT_EQ(counts("1 2 2.5 3"), (std::vector<double>{1, 2, 2.5, 3}));
}

TEST(N42Reader, Schema2011ReferencesAndCompressionCode) {
  const SpectrumFile f = read_spectrum_file(fixture("two_detectors_2011.n42"));
  ASSERT_EQ(f.spectra.size(), 2u);
  const SpectrumRecord& a = f.spectra[0];
  EXPECT_EQ(a.name, "Ge1");
  // The zeros stand both at the start and in the middle: 0 2 5 6 0 3 1 is one way to store these
  // eight channels.
  EXPECT_EQ(a.counts, (std::vector<double>{0, 0, 5, 6, 0, 0, 0, 1}));
  EXPECT_EQ(a.live_time_s, 295.5);
  EXPECT_EQ(a.real_time_s, 300.0);
  EXPECT_EQ(a.start_time, "2021-06-01T08:00:00Z");
  // A quadratic term of 0 is kept here, so the vector has three terms, while a calibration derived
  // from a text file's energy column drops it.
  EXPECT_EQ(a.energy_calibration, (std::vector<double>{-1.5, 0.375, 0.0}));
  EXPECT_EQ(f.spectra[1].name, "Ge2");
  // The second detector reads without a calibration, and that is no error. A reference that names
  // an absent element is one, as the "n42 bad reference" case shows.
  EXPECT_TRUE(f.spectra[1].energy_calibration.empty());
  EXPECT_EQ(f.spectra[1].counts, (std::vector<double>{10, 20, 30}));
}

TEST(BinaryReaders, ChnHeaderCountsAndTrailer) {
  // 4294967295 is the largest unsigned 32-bit value: read as a signed number it would come out as
  // -1. A double holds it exactly.
  const SpectrumFile f = parse_spectrum(chn_bytes({7, 0, 4294967295u, 12}), "a.chn");
  ASSERT_EQ(f.format, "chn");
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.counts, (std::vector<double>{7, 0, 4294967295.0, 12}));
  EXPECT_EQ(s.real_time_s, 10.0);
  EXPECT_EQ(s.live_time_s, 8.0);
  EXPECT_EQ(s.start_time, "2024-03-14T09:26:53");
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{1.5, 0.25, 0.0}));
  EXPECT_EQ(s.name, "Sample");
  // Without the trailer there is no calibration, and that is no error.
  EXPECT_TRUE(
      parse_spectrum(chn_bytes({1, 2}, false), "b.chn").spectra[0].energy_calibration.empty());
}

TEST(BinaryReaders, RadwareBothByteOrdersKeepFloatCounts) {
  // The same four values are written big-endian and little-endian, and neither the name nor the
  // counts may depend on the order. Each value is exact in a 32-bit float, so equality needs no
  // tolerance.
  for (const bool big : {true, false}) {
    const SpectrumFile f = parse_spectrum(radware_bytes({1.5f, 0.0f, 1e6f, 3.25f}, big), "g.spe");
    ASSERT_EQ(f.format, "radware") << big;
    EXPECT_EQ(f.spectra[0].name, "testspec");
    EXPECT_EQ(f.spectra[0].counts, (std::vector<double>{1.5, 0.0, 1e6, 3.25})) << big;
  }
}

TEST(BinaryReaders, CnfBlocksTimesAndPdp11Calibration) {
  std::vector<uint32_t> counts(256);
  // Counts 1000 to 1255, one higher in each channel, so the checks of the first and last channel
  // would notice data read from a shifted offset.
  std::iota(counts.begin(), counts.end(), 1000u);
  const SpectrumFile f = parse_spectrum(cnf_bytes(counts), "c.cnf");
  ASSERT_EQ(f.format, "cnf");
  const SpectrumRecord& s = f.spectra[0];
  EXPECT_EQ(s.counts.size(), 256u);
  EXPECT_EQ(s.counts[0], 1000.0);
  EXPECT_EQ(s.counts[255], 1255.0);
  // Stored as -0.5 + 0.75 x for CNF's channels from 1: for indices from 0, 0.25 + 0.75 k.
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(s.start_time, "2014-01-12T15:12:28");
  EXPECT_DOUBLE_EQ(s.real_time_s, 849.51);
  EXPECT_DOUBLE_EQ(s.live_time_s, 841.42);
  EXPECT_EQ(s.name, "Beach sample");

  // The mode tag names how the spectrum was taken; the parameters stay where they are. A
  // multichannel-scaling acquisition is no pulse-height spectrum.
  const auto with_mode = [&](const char* tag) {
    std::string bytes = cnf_bytes(counts);
    // The offset is 1024 + 48 + 128 = 1200, the byte that the MCS refusal names below. The length
    // 4 is given explicitly because one tag is four zero bytes, which replace() would otherwise
    // take for an empty string.
    bytes.replace(0x400 + 0x30 + 0x80, 4, tag, 4);
    return bytes;
  };
  // These tags must leave counts, calibration and live time as they are in the unmodified file,
  // whose record is s. A tag of four zero bytes must not stop the reader either.
  for (const char* tag : {"TLIS", "PHA ", "\0\0\0\0"}) {
    const SpectrumRecord v = parse_spectrum(with_mode(tag), "v.cnf").spectra.at(0);
    EXPECT_EQ(v.counts, s.counts) << tag;
    EXPECT_EQ(v.energy_calibration, s.energy_calibration) << tag;
    EXPECT_DOUBLE_EQ(v.live_time_s, 841.42) << tag;
  }
  EXPECT_EQ(parse_spectrum(with_mode("TLIS"), "v.cnf").spectra[0].metadata.at(0),
            (std::pair<std::string, std::string>{"acquisition_mode", "TLIS"}));
  try {
    parse_spectrum(with_mode("MCS "), "m.cnf");
    ADD_FAILURE() << "an MCS acquisition was read";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("byte 1200: a multichannel-scaling (MCS) acquisition"),
              std::string::npos)
        << e.what();
  }
  // The start time keeps its fraction of a second, to the 100 ns tick.
  std::string fraction = cnf_bytes(counts);
  // Seconds since 1970 are moved to the file's own epoch and multiplied by 10,000,000 to give
  // ticks of 100 ns. The 1,250,001 ticks on top are 0.1250001 s, a fraction whose last digit would
  // be lost if the reader rounded to microseconds.
  const uint64_t start = (uint64_t{1389539548} + 3506716800ULL) * 10000000ULL + 1250001;
  // The field begins at byte 1024 + 48 + 512 + 1 = 1585 and takes 8 bytes, least significant
  // first.
  testing::put_le(fraction, 0x400 + 0x30 + 0x200 + 1, start, 8);
  EXPECT_EQ(parse_spectrum(fraction, "f.cnf").spectra[0].start_time, "2014-01-12T15:12:28.1250001");
}

// Writers fill the last spectral record with zeros up to its five values: that padding is no
// channel, a value other than zero there is dropped with a warning, and a whole record past the
// declared count is refused.
TEST(IecReader, PaddingOfTheLastRecordIsNoChannel) {
  // Seven counts at five to a record leave the last record with the two values 6 and 7, and that
  // short record is what the variants below replace.
  const std::string iec = testing::iec_text({1, 2, 3, 4, 5, 6, 7});
  const std::string last = "         6         7\n";
  // Without this check a changed layout in iec_text would make find() return npos and replace()
  // throw an exception that says nothing of the cause.
  ASSERT_NE(iec.find(last), std::string::npos);
  // Works on a copy, so the three variants start from the same text. The replacement may hold a
  // second newline and thus add a record, as the last variant does.
  const auto with_last = [&](const std::string& record) {
    std::string text = iec;
    return text.replace(text.find(last), last.size(), record);
  };
  const SpectrumRecord padded =
      parse_spectrum(with_last("         6         7         0         0         0\n"), "p.iec")
          .spectra.at(0);
  EXPECT_EQ(padded.counts, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(padded.warnings.empty());
  const SpectrumRecord stray =
      parse_spectrum(with_last("         6         7         0         9         1\n"), "s.iec")
          .spectra.at(0);
  EXPECT_EQ(stray.counts, padded.counts);
  ASSERT_EQ(stray.warnings.size(), 1u);
  EXPECT_NE(stray.warnings[0].find("line 60: 2 values other than zero follow the 7 channels"),
            std::string::npos)
      << stray.warnings[0];
  // Channel labels step by five, so a further record is labelled 10, past the seven declared
  // channels. It is an error although only zeros follow its label: padding is accepted inside the
  // last record, not as a record of its own.
  try {
    parse_spectrum(with_last("         6         7\nA004    10         0         0\n"), "x.iec");
    ADD_FAILURE() << "a record past the declared count was read";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("line 61: spectral record at channel 10 follows all 7"),
              std::string::npos)
        << e.what();
  }
}

TEST(TextReader, ColumnsHeaderCommentsAndGaps) {
  const SpectrumRecord s = read_spectrum_file(fixture("columns.csv")).spectra[0];
  EXPECT_EQ(s.counts, (std::vector<double>{5, 6, 0, 8.5}));  // channel 2 left out: 0
  EXPECT_EQ(s.live_time_s, 30.0);
  EXPECT_EQ(s.energy_calibration, (std::vector<double>{0, 2}));
  EXPECT_EQ(read_spectrum_file(fixture("one_per_line.txt")).spectra[0].counts,
            (std::vector<double>{12, 13, 14}));
  // A line of separators alone is blank (found by fuzzing: it once read past an empty row).
  EXPECT_EQ(parse_spectrum("counts\n,\n5\n", "s.csv").spectra[0].counts, (std::vector<double>{5}));
  // Named columns in any order, tab separated.
  const auto named = parse_spectrum("energy_keV\tcounts\tchannel\n1.0\t9\t0\n2.0\t8\t1\n", "n.tsv");
  EXPECT_EQ(named.spectra[0].counts, (std::vector<double>{9, 8}));
}

// Other programs' exports: lines of their own before the table, headers with units and spaces,
// channels written as floats, an energy column for the calibration and a published total.
TEST(TextReader, ExportsWithHeaderLinesUnitsAndFloatChannels) {
  const SpectrumRecord e = read_spectrum_file(fixture("export_with_header_lines.csv")).spectra[0];
  EXPECT_EQ(e.counts, (std::vector<double>{2, 3, 5, 7, 8}));
  EXPECT_EQ(e.name, "Shelf sample 3");
  EXPECT_EQ(e.start_time, "2024-03-14T13:26:53");
  EXPECT_DOUBLE_EQ(e.live_time_s, 90.5);  // not the preset
  EXPECT_DOUBLE_EQ(e.real_time_s, 95.0);
  // The line through the energy column: no quadratic term where the line gives it back.
  ASSERT_EQ(e.energy_calibration.size(), 2u);
  EXPECT_NEAR(e.energy_calibration[0], 0.5, 1e-12);
  EXPECT_NEAR(e.energy_calibration[1], 0.25, 1e-12);
  EXPECT_TRUE(e.warnings.empty()) << e.warnings.at(0);  // the published total holds
  // The equation's text stays in the metadata word for word, although the calibration checked
  // above is the line through the energy column. The loop looks for key and value together.
  bool kept = false;
  for (const auto& [key, value] : e.metadata)
    kept = kept || (key == "energy equation" && value == "0.5keV+0.25*Ch+0.0*Ch^2");
  EXPECT_TRUE(kept);

  struct Case {
    const char* label;
    std::string text;
    std::vector<double> counts;
    std::vector<double> calibration;  // expected to 1e-9
    const char* warning;              // "" for none
  };
  // The numbers can be followed by hand. 1 + 1.3k + 0.2k^2 gives 1, 2.5, 4.4 and 6.7. In MeV,
  // 0.001 and 0.003 become 1 and 3 keV, hence {1, 2}. Channels 0, 1 and 5 leave out 2, 3 and 4,
  // which read 0. The cubes 0, 1, 8, 27, 64 fit no quadratic, so the calibration stays empty and a
  // warning says why.
  const std::vector<Case> cases = {
      {"counts then energy, no channel column",
       "counts,Energy [keV]\n5,1.0\n6,1.5\n7,2.0\n",
       {5, 6, 7},
       {1.0, 0.5},
       ""},
      {"a quadratic energy column",
       "channel,energy,counts\n0,1,1\n1,2.5,1\n2,4.4,1\n3,6.7,1\n",
       {1, 1, 1, 1},
       {1.0, 1.3, 0.2},
       ""},
      {"energy in MeV, tab separated",
       "Energy (MeV)\tcounts\n0.001\t4\n0.003\t5\n",
       {4, 5},
       {1.0, 2.0},
       ""},
      {"key: value lines, no header",
       "Instrument: bench\nLive time (s): 12\n0 4\n1 5\n",
       {4, 5},
       {},
       ""},
      {"a field over a list of counts", "Live time,300\n5\n6\n", {5, 6}, {}, ""},
      {"published total differs",
       "Total counts,10\nchannel,counts\n0,4\n1,5\n",
       {4, 5},
       {},
       "line 1 publishes 10 total counts, the channels hold 9"},
      {"channels left out",
       "channel;counts\n0;1\n1;2\n5;3\n",
       {1, 2, 0, 0, 0, 3},
       {},
       "3 channels are missing from the channel column (the first after channel 1)"},
      {"energy column of no quadratic",
       "channel,energy,counts\n0,0,1\n1,1,1\n2,8,1\n3,27,1\n4,64,1\n",
       {1, 1, 1, 1, 1},
       {},
       "the energy column is not a quadratic in the channel"},
      {"energy column with a word",
       "channel,energy,counts\n0,0,1\n1,-,1\n",
       {1, 1},
       {},
       "the energy column holds values that are not numbers"},
      {"a comment's calibration wins",
       "# energy_calibration_keV: 0 2\nch,energy,counts\n0,5,1\n1,9,1\n",
       {1, 1},
       {0, 2},
       ""},
      {"quoted fields", "\"channel\",\"counts\"\n\"0\",\"3\"\n\"1\",\"4\"\n", {3, 4}, {}, ""},
  };
  for (const Case& c : cases) {
    const SpectrumRecord r = parse_spectrum(c.text, "e.csv").spectra.at(0);
    EXPECT_EQ(r.counts, c.counts) << c.label;
    // Sizes are compared before values: a linear column must give two terms and not a third near
    // zero, and the loop below would otherwise run past a shorter vector.
    ASSERT_EQ(r.energy_calibration.size(), c.calibration.size()) << c.label;
    for (size_t i = 0; i < c.calibration.size(); ++i)
      EXPECT_NEAR(r.energy_calibration[i], c.calibration[i], 1e-9) << c.label;
    if (*c.warning == '\0') {
      // The streamed text is evaluated only when the check fails, so warnings.at(0) does not throw
      // for an empty list.
      EXPECT_TRUE(r.warnings.empty()) << c.label << ": " << r.warnings.at(0);
    } else {
      ASSERT_EQ(r.warnings.size(), 1u) << c.label;
      EXPECT_NE(r.warnings[0].find(c.warning), std::string::npos)
          << c.label << ": " << r.warnings[0];
    }
  }
  // Cases 3 and 4 are the two with a live time in their text, addressed by position: a case
  // inserted before them has to move these indices.
  EXPECT_DOUBLE_EQ(parse_spectrum(cases[3].text, "k.txt").spectra[0].live_time_s, 12.0);
  EXPECT_DOUBLE_EQ(parse_spectrum(cases[4].text, "l.txt").spectra[0].live_time_s, 300.0);
}

// Random tables and lists of counts, mostly well formed, with the faults and oddities that
// decide how a row is read mixed in: the rows read in one pass and the general line reader must
// give the same spectrum or the same error for each.
TEST(TextReader, OnePassRowsReadAsTheLineReaderReadsThem) {
  // A fixed seed gives the same tables in every run with a given standard library, so the trial
  // number in a failure message is enough to find the table again.
  std::mt19937 random(20261225);
  // Draws one entry evenly; the list must not be empty, because size() - 1 would wrap around. An
  // entry listed several times is drawn more often, which is how the lists of separators and line
  // ends set their weights.
  const auto pick = [&](const std::vector<std::string>& options) {
    return options[std::uniform_int_distribution<size_t>(0, options.size() - 1)(random)];
  };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  // Channel and counts stand in various places, the counts column is repeated once, other columns
  // are mixed in, and "a b" names neither, so that the two readers are compared on unusual headers
  // as well.
  const std::vector<std::string> headers = {
      "channel,counts",          "channel,energy_keV,counts", "counts", "ch;x;count",
      "energy\tcounts\tchannel", "x,channel_a,counts_b,y",    "a b",    "channel,counts,counts"};
  // The comma alone has three of the nine places, so it separates about a third of the tables.
  // Entries of more than one character test whether both readers agree on what lies between two
  // separators in a row.
  const std::vector<std::string> separators = {",", ",", ",", ", ", "\t", ";", " ", ",,", " ;\t"};
  const std::vector<std::string> line_ends = {"\n", "\n", "\n", "\r\n", "\r"};
  // Fields that are not plain digits, and bytes that the general reader trims or keeps.
  const std::vector<std::string> odd_numbers = {"+5",
                                                "-3",
                                                "5.5",
                                                "1e3",
                                                "1e999",
                                                "x",
                                                "0x1",
                                                "07",
                                                "",
                                                "-0",
                                                "1.5e-400",
                                                "16777216",
                                                "999999999999999",
                                                "1234567890123456",
                                                "123456789012345678901234"};
  // One of these is inserted at a random place in a row. A \r or \n there splits the row, and a #
  // can turn it into a comment.
  const std::vector<std::string> odd_bytes = {"\f", "\v", "\x01", "\x7f", "\xff", "#", "/",
                                              ";",  " ",  "\t",   "\r",   "\n",   "%", "é"};
  const std::vector<std::string> comments = {"# live_time_s: 5",
                                             "; note",
                                             "% x: y",
                                             "// name: n",
                                             "#energy_calibration_keV: 1 2",
                                             "#",
                                             "//"};
  // Rows whose blanks other than spaces and tabs (\f, \v), which the line reader trims at a
  // line's ends, decide the number of fields, a comment or the channel.
  const std::vector<std::string> hostile = {
      "x,channel_a,counts_b,y\na,0,5,b\na,1,2,\f\n",
      "x,channel_a,counts_b,y\na,0,5,b\na,1,2,\v",
      "energy\tcounts\tchannel\n1.0\t9\t0\n\f# 1.0\t9\t1\n1.0\t9\t2\n",
      "energy\tcounts\tchannel\n1.0\t9\t0\n\v;\t8\t1\n",
      "channel,counts\n0,1\n\v1,2\n2,3\f\n",
      "counts\n1\n\f\n2\n\x01\n",
      "channel;counts\n0;1\n1;2\r\n2;3\r\r\n4;5",
  };
  // Both readers get the same bytes, and outcome() turns what each gives, spectrum or error, into
  // a value that can be compared. No expected result is written down: agreement is what counts.
  for (const std::string& rows : hostile) {
    // Each also followed by a long comment, so that no row lies near the end of the text.
    for (const std::string& body : {rows, rows + "\n#" + std::string(40, '-')})
      EXPECT_EQ(fuzz::outcome([&] { return detail::parse_text(body, "t.csv", {}); }),
                fuzz::outcome([&] { return detail::parse_text_by_lines(body, "t.csv", {}); }))
          << body;
  }
  for (int trial = 0; trial < 3000; ++trial) {
    std::string body;
    // These three bytes are the UTF-8 byte order mark, which can stand directly before a header
    // name, a comment or the first count.
    if (chance(0.1)) body += "\xEF\xBB\xBF";
    if (chance(0.3)) body += pick(comments) + pick(line_ends);
    const std::string header = chance(0.8) ? pick(headers) : "";
    // Fields of the header: its separators are single characters.
    size_t columns = 1;
    // Fields are one more than separators, so counting starts at 1: "ch;x;count" gives 3. The
    // result is used to make rows that mostly fit their header.
    for (const char c : header) columns += c == ',' || c == ';' || c == '\t' || c == ' ' ? 1 : 0;
    // Without a header, one column is read as counts and two as channel and counts; the "text
    // three columns" case shows that three would need a header.
    if (header.empty()) columns = chance(0.5) ? 1 : 2;
    if (!header.empty()) body += header + pick(line_ends);
    const std::string separator = pick(separators);
    const int rows = std::uniform_int_distribution<int>(0, 60)(random);
    int channel = 0;
    for (int row = 0; row < rows; ++row) {
      std::string line = chance(0.05) ? " \t" : "";
      if (chance(0.03)) {
        line += pick(comments);
      } else if (chance(0.03)) {
        line += separator;  // blank but for separators
      } else {
        // About 3 rows in 100 get one field too many and about as many one too few. For a single
        // column, one too few is none at all, and the row has no field.
        const size_t fields = chance(0.03) ? columns + 1 : chance(0.03) ? columns - 1 : columns;
        // The channel goes up by one in about nine rows of ten and otherwise changes by -1 to 4,
        // which gives channels that step back, repeat or leave gaps. It starts at 0 and moves
        // before a row is written, so a table usually begins at channel 1.
        channel += chance(0.1) ? std::uniform_int_distribution<int>(-1, 4)(random) : 1;
        for (size_t f = 0; f < fields; ++f) {
          if (f > 0) line += chance(0.1) ? pick(separators) : separator;
          std::string field = std::to_string(
              f == 0 || columns == 1 ? channel
                                     : std::uniform_int_distribution<int>(0, 9999)(random));
          // A single column holds counts, not channels, so the value is scattered: channel 30
          // gives 1110 mod 1000 = 110. A channel below 0 gives a negative count.
          if (f == 0 && columns == 1) field = std::to_string(channel * 37 % 1000);
          if (chance(0.02)) field = pick(odd_numbers);
          // In the channel column the sixteen decimals make a channel that is not whole; in the
          // counts column they make a number that plain digits cannot express. Both readers must
          // judge the same field alike.
          if (chance(0.01)) field = std::to_string(channel) + ".2500000000000001";
          // Rows longer than a few words: long numbers, leading zeros, runs of blanks.
          if (chance(0.03)) field = std::string(12, '0') + field;
          if (chance(0.03)) field += std::string(20, ' ');
          line += field;
        }
      }
      if (chance(0.03)) {
        const size_t at = std::uniform_int_distribution<size_t>(0, line.size())(random);
        line.insert(at, pick(odd_bytes));
      }
      if (chance(0.05)) line += pick(separators);
      if (chance(0.03)) line += " \t";
      body += line;
      // A line end separates the rows, and after the last row it is written in about seven cases
      // of ten. The rest end without one, so a reader that looks for the newline has to stop at
      // the end of the text.
      if (row + 1 < rows || chance(0.7)) body += pick(line_ends);
    }
    ReadLimits limits;
    // About one table in five gets a limit of 1 to 40 channels while up to 60 rows are written, so
    // the limit can fall in the middle of a table, and both readers must then stop alike.
    if (chance(0.2))
      limits.max_total_channels = std::uniform_int_distribution<uint64_t>(1, 40)(random);
    const std::string one_pass =
        fuzz::outcome([&] { return detail::parse_text(body, "t.csv", limits); });
    const std::string by_lines =
        fuzz::outcome([&] { return detail::parse_text_by_lines(body, "t.csv", limits); });
    // The ASSERT ends the test at the first trial that differs and prints its whole body, which
    // can then be tried on its own.
    ASSERT_EQ(one_pass, by_lines) << "trial " << trial << ", body:\n" << body;
  }
}

TEST(Recognition, ByContentWhateverTheName) {
  // Names and bytes disagree on purpose: RadWare data is called x.Spe, a .Chn file data.csv, and
  // plain numbers counts.n42. The format must follow the bytes.
  EXPECT_EQ(parse_spectrum("$DATA:\n0 0\n1\n", "spectrum.txt").format, "spe");
  EXPECT_EQ(parse_spectrum(radware_bytes({1.0f}, true), "x.Spe").format, "radware");
  EXPECT_EQ(parse_spectrum("1\n2\n", "counts.n42").format, "text");
  EXPECT_EQ(parse_spectrum(chn_bytes({1}), "data.csv").format, "chn");
}

struct Malformed {
  const char* label;
  std::string bytes;
  const char* message;  // the whole message must contain this
};

// keep should not exceed the length, or resize() would pad with zero bytes. Where it comes from
// find(), a marker that is absent gives npos, and resize() throws instead of passing on an uncut
// file.
std::string truncated(std::string bytes, size_t keep) {
  bytes.resize(keep);
  return bytes;
}

TEST(Malformed, EveryCaseNamesFileAndPlace) {
  // Small valid files from the builders serve as the base for many of the cases. The seven
  // channels of IEC and IMS make a second data row, so that faults in a later row can be tested as
  // well.
  const std::string chn = chn_bytes({1, 2, 3});
  const std::string gf3 = radware_bytes({1, 2, 3}, true);
  const std::string cnf = cnf_bytes(std::vector<uint32_t>(256, 1));
  const std::string spc = testing::spc_bytes({1, 2, 3});
  const std::string mca = testing::mca_text({1, 2, 3});
  const std::string iec = testing::iec_text({1, 2, 3, 4, 5, 6, 7});
  const std::string ims = testing::ims_text({1, 2, 3, 4, 5, 6, 7});
  const std::string rdf = testing::resultdata_text({1, 2, 3}, {4, 5, 6});
  // Changes the first occurrence only. Throwing when the text is absent keeps a case from silently
  // testing an undamaged file after a builder changes; the exception is no ReadError and ends the
  // test while the table is being built.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
    return text.replace(at, from.size(), to);
  };
  // Each input is parsed under the name "bad", which the messages therefore carry in front,
  // followed by a line or byte where there is one. Lines count from 1 and bytes from 0. The
  // expected text is only a part of the message, which leaves the rest of its wording free.
  const std::vector<Malformed> cases = {
      {"empty", "", "bad: file is empty"},
      {"blank", " \n\t\n", "bad: file holds only blank space"},
      {"spe data short", "$DATA:\n0 3\n1\n2\n",
       "bad: line 2: $DATA declares 4 channels (0..3) but holds 2"},
      {"spe data long", "$DATA:\n0 1\n1\n2\n3\n", "bad: line 5: $DATA declares 2 channels"},
      {"spe non-numeric", "$DATA:\n0 2\n1\nten\n3\n", "bad: line 4: count 'ten' is not a number"},
      // A line that starts as plain digits and then is not: the line's own number, whatever
      // ends the lines before it, and its first bad field.
      {"spe bad field after digits", "$DATA:\r0 4\r\r1 2\r3 4x 5\r",
       "bad: line 5: count '4x' is not a number"},
      {"spe bad field after a long count", "$DATA:\r\n0 4\r\n1 12345678901234567 -\r\n",
       "bad: line 3: count '-' is not a number"},
      {"spe data long on one line", "$DATA: 0 1\n1 2 3\n",
       "bad: line 2: $DATA declares 2 channels"},
      {"spe data long at the end", "$DATA:\n0 1\n1\n2 3", "bad: line 4: $DATA declares 2 channels"},
      {"spe out of range", "$DATA:\n0 1\n1\n1e999\n", "bad: line 4: count '1e999' is out of range"},
      {"spe infinite", "$DATA:\n0 1\n1\ninf\n", "bad: line 4: count 'inf' is out of range"},
      {"spe reversed range", "$DATA:\n5 2\n",
       "bad: line 2: $DATA: channel range 5..2 is out of range"},
      {"spe no data", "$SPEC_ID:\nx\n$MEAS_TIM:\n1 2\n", "bad: no $DATA section"},
      {"spe header colon", "$DATA\n0 1\n", "bad: line 1: section header '$DATA' lacks its ':'"},
      // Line numbers past a section's body, whatever ends its lines; a '$' inside a line or
      // after blanks other than spaces.
      {"spe line after crlf body", "$SPEC_ID:\r\nx $y\r\n\r\n$DATA:\r\n0 1\r\n1\r\n2\r\n$BAD\r\n",
       "bad: line 8: section header '$BAD' lacks its ':'"},
      {"spe line after cr body", "$SPEC_ID:\ra $b\r\r$DATA:\r0 1\r1\r2\r\f\t$BAD\r",
       "bad: line 8: section header '$BAD' lacks its ':'"},
      {"spe line after mixed body", "$DATA:\n0 1\r\n1\r2\n\n$MEAS_TIM:\n1 x\n",
       "bad: line 7: $MEAS_TIM: expected 'live real' times in seconds, found '1 x'"},
      {"spe last line unterminated", "$DATA:\n0 1\n1\n2\n$", "bad: line 5: section header '$'"},
      {"spe bad times", "$MEAS_TIM:\nsoon\n$DATA:\n0 0\n1\n",
       "bad: line 2: time 'soon' is not a number"},
      {"spe time overflow", "$MEAS_TIM:\n1e999 2\n$DATA:\n0 0\n1\n",
       "bad: line 2: time '1e999' is out of range"},
      {"spe roi count", "$DATA:\n0 0\n1\n$ROI:\n3\n1 2\n", "bad: line 5: $ROI: declares 3 regions"},
      {"xml broken", "<?xml version=\"1.0\"?>\n<N42InstrumentData>\n<Spectrum>\n</N42",
       "bad: line 4: broken XML"},
      {"xml unknown kind", "<?xml version=\"1.0\"?>\n<!-- x -->\n<html><body/></html>",
       "bad: line 3: an XML document of an unknown kind (root element <html>)"},
      {"n42 no spectrum", "<N42InstrumentData><Measurement/></N42InstrumentData>",
       "bad: line 1: N42 document holds no <Spectrum>"},
      {"n42 zero run",
       "<N42InstrumentData>\n<Spectrum>\n<ChannelData Compression=\"CountedZeroes\">4 "
       "0</ChannelData></Spectrum></N42InstrumentData>",
       "bad: line 3: CountedZeroes data ends in a 0"},
      {"n42 huge run",
       "<N42InstrumentData><Spectrum><ChannelData Compression=\"CountedZeroes\">0 "
       "1e12</ChannelData></Spectrum></N42InstrumentData>",
       "run length"},
      {"n42 bad count",
       "<N42InstrumentData><Spectrum><ChannelData>1 x "
       "2</ChannelData></Spectrum></N42InstrumentData>",
       "bad: line 1: count 'x' is not a number"},
      {"n42 bad duration",
       "<N42InstrumentData><Spectrum>\n<LiveTime>PT1X</LiveTime><ChannelData>1</ChannelData></"
       "Spectrum></N42InstrumentData>",
       "bad: line 2: <LiveTime> 'PT1X' is not an ISO 8601 duration"},
      {"n42 bad reference",
       "<RadInstrumentData><RadMeasurement><Spectrum "
       "energyCalibrationReference=\"E9\"><ChannelData>1</ChannelData></Spectrum></"
       "RadMeasurement></RadInstrumentData>",
       "names no <EnergyCalibration>"},
      {"chn header cut", truncated(chn, 20),
       "bad: byte 0: file ends inside the 32-byte .Chn header"},
      {"chn counts cut", truncated(chn, 40), "bad: byte 32: file ends inside the counts"},
      {"chn bad trailer", truncated(chn, 32 + 12) + "ab",
       "bad: byte 44: unknown trailer signature"},
      {"gf3 counts cut", truncated(gf3, 40), "bad: byte 36: file ends inside the counts"},
      {"gf3 zero channels",
       [&] {
         std::string g = gf3;
         // The channel count takes bytes 12 to 15; clearing all four makes it 0 whatever the byte
         // order.
         g[12] = g[13] = g[14] = g[15] = 0;
         return g;
       }(),
       "bad: byte 12: channel count 0 is out of range"},
      {"gf3 nan count",
       [&] {
         std::string g = gf3;
         // Counts start at byte 36 with four bytes each, so byte 40 is channel 1. In this
         // big-endian file the bytes 7f c0 at the front of a float make it a NaN.
         g[40] = '\x7f';
         g[41] = '\xc0';
         return g;
       }(),
       "bad: byte 40: count of channel 1 is not a finite number"},
      {"cnf cut", truncated(cnf, 0x1100), "bad: byte 4608: file ends inside the counts"},
      {"cnf wrong block",
       [&] {
         std::string c = cnf;
         // Byte 0x400 is 1024, where the block begins with its id; a 9 there no longer matches.
         c[0x400] = 9;
         return c;
       }(),
       "bad: byte 1024: block does not start with the id"},
      {"spc records cut", truncated(spc, 256),
       "bad: byte 10: the sample description pointer points at record 3"},
      {"spc counts cut", truncated(spc, 5 * 128 + 6), "bad: byte 640: file ends inside the counts"},
      {"spc pointer past end",
       [&] {
         std::string b = spc;
         // Records are 128 bytes long, so record 90 lies far beyond the end of this three-channel
         // file. The error names the byte of the pointer, not the place it points to.
         b[34] = 90;
         return b;
       }(),
       "bad: byte 34: the calibration record pointer points at record 90"},
      {"spc zero channels",
       [&] {
         std::string b = spc;
         // The count is stored low byte first and its upper byte is already 0 for three channels,
         // so one cleared byte makes it 0.
         b[64] = 0;
         return b;
       }(),
       "bad: byte 64: the number of channels is 0"},
      {"spc huge channel count",
       [&] {
         std::string b = spc;
         // Both bytes set give 65535 channels of 4 bytes, the 262140 bytes named in the message.
         // The counts begin at byte 640, where the file holds only three of them.
         b[64] = b[65] = '\xff';
         return b;
       }(),
       "bad: byte 640: file ends inside the counts (needs 262140 bytes"},
      {"spc negative time",
       [&] {
         std::string b = spc;
         // Byte 93 is the highest of the four bytes of a little-endian float; 905.5 has 44 hex
         // there, and c4 sets the sign bit and leaves the rest alone.
         b[93] = '\xc4';  // -905.5 s
         return b;
       }(),
       "bad: byte 90: real time -905.5"},
      {"mca no end", truncated(mca, mca.find("<<END>>")),
       "bad: line 15: the <<DATA>> section has no <<END>> line"},
      {"mca no data", mca.substr(0, mca.find("<<DATA>>")), "bad: no <<DATA>> section"},
      {"mca count", replaced(mca, "\r\n2\r\n", "\r\ntwo\r\n"),
       "bad: line 17: count 'two' is not a number"},
      {"mca negative time", replaced(mca, "LIVE_TIME - 3983.72", "LIVE_TIME - -5"),
       "bad: line 5: LIVE_TIME '-5' is negative"},
      {"mca absurd time", replaced(mca, "REAL_TIME - 4000.000000", "REAL_TIME - 1e999"),
       "bad: line 6: REAL_TIME '1e999' is out of range"},
      {"mca calibration point", replaced(mca, "322 13950.000000", "322"),
       "bad: line 12: calibration point '322' is not 'channel value'"},
      {"iec cut before data", truncated(iec, iec.find("A004     0")),
       "bad: file ends at record 58, before the spectral data"},
      {"iec fewer counts", truncated(iec, iec.find("A004     5")),
       "bad: line 2: record 2 declares 7 channels, the file holds 5"},
      {"iec channel gap", replaced(iec, "A004     5", "A004     6"),
       "bad: line 60: spectral record starts at channel 6, expected 5"},
      {"iec huge count", replaced(iec, "3600.00     7", "3600.00 99999999999"),
       "bad: line 2: more channels than the reader's limit"},
      {"iec not a count", replaced(iec, "         3", "        x3"),
       "bad: line 59: count 'x3' is not a number"},
      {"iec foreign record", replaced(iec, "A00409/12/21", "X00409/12/21"),
       "bad: line 3: record does not start with A004"},
      {"iec negative time", replaced(iec, "     3564.00", "    -3564.00"),
       "bad: line 2: live time is negative"},
      {"ims no spectrum", truncated(ims, ims.find("#g_Spectrum")), "bad: no #g_Spectrum block"},
      {"ims beta-gamma",
       replaced(truncated(ims, ims.find("#g_Spectrum")), "#g_Resolution", "#b_gEnergy"),
       "bad: IMS beta-gamma coincidence data is not supported"},
      {"ims declared more", replaced(ims, "\n7 2000\n", "\n9 2000\n"),
       "bad: line 22: #g_Spectrum declares 9 channels but holds 7 counts"},
      {"ims huge declared", replaced(ims, "\n7 2000\n", "\n2000000000 2000\n"),
       "bad: line 22: #g_Spectrum: more channels than the reader's limit"},
      {"ims row label", replaced(ims, "\n6 6 7", "\n7 6 7"),
       "bad: line 24: #g_Spectrum row starts at channel 7, expected 6"},
      {"ims count", replaced(ims, "1 1 2 3", "1 1 zwei 3"),
       "bad: line 23: count 'zwei' is not a number"},
      {"ims negative time", replaced(ims, "86400.0 86100.5", "-86400.0 86100.5"),
       "bad: line 14: #Acquisition: a negative time"},
      {"resultdata empty", "<ResultDataFile><ResultDataList/></ResultDataFile>",
       "bad: line 1: <ResultDataFile> holds no <ResultData>"},
      {"resultdata count", replaced(rdf, "<DataPoint>2</DataPoint>", "<DataPoint>2x</DataPoint>"),
       "bad: line 16: count '2x' is not a number"},
      {"resultdata channel number", replaced(rdf, "<NumberOfChannels>3<", "<NumberOfChannels>4<"),
       "bad: line 10: <NumberOfChannels> says 4, the spectrum holds 3 channels"},
      {"resultdata negative time", replaced(rdf, "<MeasurementTime>3600<", "<MeasurementTime>-1<"),
       "bad: line 14: <MeasurementTime> '-1' is negative"},
      {"resultdata broken", truncated(rdf, 300), "broken XML"},
      {"absurd time", "$MEAS_TIM:\n1e11 1e11\n$DATA:\n0 0\n1\n",
       "bad: the live time 1e+11 s is not a plausible measurement time"},
      {"hdf5", std::string("\x89HDF\r\n\x1a\n\0\0", 10), "bad: HDF5 is not supported"},
      {"zip", std::string("PK\x03\x04rest", 8), "bad: a ZIP archive is not supported"},
      {"binary garbage", std::string("\x01\x02\x03\xfe\x80garbage", 12),
       "bad: byte 0: unrecognised binary data"},
      {"text control byte", std::string("1\n2\n\x05\n", 6),
       "bad: byte 4: unrecognised binary data"},
      {"text non-numeric", "1\n2\nmany\n", "bad: line 3: count 'many' is not a number"},
      {"text ragged", "0,1\n1,2\n2\n", "bad: line 3: row has 1 fields, earlier rows have 2"},
      {"text channel order", "0,1\n2,2\n1,3\n", "bad: line 3: channel 1 does not follow channel 2"},
      {"text negative channel", "-1,5\n", "bad: line 1: channel -1 is out of range"},
      {"text header only", "channel,counts\n", "bad: line 1: no counts found"},
      {"text three columns", "1 2 3\n", "bad: line 1: 3 columns: a header line naming"},
      {"text channel between channels", "channel,counts\n0.0,1\n0.5,2\n",
       "bad: line 3: channel '0.5' is not a whole channel: the channel column steps unevenly "
       "(after channel 0)"},
      {"text header and row disagree", "channel,Energy [keV],counts\n0,1\n",
       "bad: line 2: row has 2 fields, the header on line 1 names 3"},
  };
  for (const Malformed& c : cases) {
    try {
      parse_spectrum(c.bytes, "bad");
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.label << ": " << e.what();
      // The file name must also be available on its own, not just inside the message.
      EXPECT_EQ(e.file(), "bad") << c.label;
    }
  }
}

TEST(Malformed, PathsThatAreNoFiles) {
  const std::string dir = ::testing::TempDir();
  try {
    // On Linux a directory can be opened for reading and fails only at the read, so this refusal
    // has a message of its own.
    read_spectrum_file(dir);
    ADD_FAILURE() << "directory read";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos) << e.what();
  }
  try {
    read_spectrum_file(dir + "/no-such-spectrum.spe");
    ADD_FAILURE() << "missing file read";
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read: No such file"), std::string::npos)
        << e.what();
  }
}

// Hostile files: each limit stops its own kind of amplification with a message that names it.
std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  // The final size is reserved at once, because some callers ask for a million copies.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Spectra passed in together share one document and one Measurement, so they draw on the same
// channel budget and can use a start time and calibrations placed beside them.
std::string n42_2006(const std::string& spectra) {
  return "<N42InstrumentData><Measurement>" + spectra + "</Measurement></N42InstrumentData>";
}

// An input and the limits it is read with. Cases with {} run against the defaults and show that
// those hold; the others lower one limit so that a small input reaches it.
struct Bomb {
  const char* label;
  std::string bytes;
  ReadLimits limits;
  const char* message;
};

// The pointer to a member picks the field to change and the other limits keep their defaults, so a
// case can trip on the lowered limit alone.
ReadLimits with(uint64_t ReadLimits::*field, uint64_t value) {
  ReadLimits limits;
  limits.*field = value;
  return limits;
}

TEST(Limits, EveryAmplificationStopsAtItsLimit) {
  // 8388608 is 2^23. Four such runs make 33554432 channels, exactly the default limit, and are
  // read at the end of this test; the fifth is refused. The run length is the amplification: a few
  // bytes ask for 8 million channels.
  const std::string zero_run =
      "<Spectrum><ChannelData Compression=\"CountedZeroes\">0 8388608</ChannelData></Spectrum>";
  const std::vector<Bomb> bombs = {
      {"bytes", "1\n2\n3\n", with(&ReadLimits::max_file_bytes, 4),
       "bad: file is larger than the reader's limit of 4 bytes"},
      // Five runs of 2^23 zeros in a file of 500 bytes: 2^25 channels together is the limit.
      {"n42 counted zeroes per file",
       n42_2006(repeated(zero_run, 5)),
       {},
       "CountedZeroes run of 8388608 zeros: more channels than the reader's limit"},
      {"n42 channels per file",
       n42_2006(repeated("<Spectrum><ChannelData>1 2 3</ChannelData></Spectrum>", 3)),
       with(&ReadLimits::max_total_channels, 8), "more channels than the reader's limit of 8"},
      {"n42 markup", n42_2006(repeated("<a/>", 100)), with(&ReadLimits::max_xml_markup, 50),
       "more than the reader's limit of 50"},
      {"spe data range", "$DATA:\n0 99\n", with(&ReadLimits::max_total_channels, 50),
       "bad: line 2: $DATA: more channels than the reader's limit of 50"},
      {"spe leading zeros", "$DATA:\n16777000 16777215\n",
       with(&ReadLimits::max_total_channels, 1000), "bad: line 2: $DATA: more channels"},
      {"spe header fields",
       "$DATA:\n0 0\n1\n" + repeated("$A:\n", 5000),
       {},
       "bad: line 4100: more than the reader's limit of 4096 header fields"},
      {"spe regions",
       "$DATA:\n0 0\n1\n$ROI:\n70000\n" + repeated("1 2\n", 70000),
       {},
       "$ROI: 70000 regions, more than the reader's limit of 65536"},
      {"text one column", repeated("1\n", 20), with(&ReadLimits::max_total_channels, 10),
       "bad: line 11: more channels than the reader's limit of 10"},
      {"text channel gap", "0,1\n16777215,1\n", with(&ReadLimits::max_total_channels, 1000),
       "bad: line 2: more channels"},
      {"text calibration terms",
       "# energy_calibration_keV: " + repeated("1 ", 20000) + "\n1\n",
       {},
       "bad: line 1: energy_calibration_keV holds more than 8 coefficients"},
      {"n42 counts past the limit",
       n42_2006("<Spectrum><ChannelData>" + repeated("1 ", 1000) + "</ChannelData></Spectrum>"),
       with(&ReadLimits::max_total_channels, 100), "more channels than the reader's limit of 100"},
      {"n42 calibration terms",
       n42_2006("<Spectrum><Calibration Type=\"Energy\"><Equation><Coefficients>" +
                repeated("1 ", 100000) +
                "</Coefficients></Equation></Calibration><ChannelData>1</ChannelData></Spectrum>"),
       {},
       "more than 8 calibration coefficients"},
      {"text header of many words",
       repeated("word ", 100000) + "\n1\n",
       {},
       "bad: line 1: more than 256 fields in one line"},
      {"text row of many fields",
       "1 2\n" + repeated("1 ", 100000) + "\n",
       {},
       "bad: line 2: more than 256 fields in one line"},
      {"ims blocks",
       "BEGIN IMS2.0\n" + repeated("#A\n", 5000),
       {},
       "bad: line 4098: more than the reader's limit of 4096 header fields"},
      {"ims envelope",
       "BEGIN IMS2.0\n" + repeated("a b\n", 5000),
       {},
       "bad: line 4097: more than the reader's limit of 4096 header fields"},
      {"iec record of many numbers",
       "A004 1 2\nA004" + repeated(" 1", 100000) + "\n",
       {},
       "bad: line 2: record 2: expected 'live real channels'"},
      {"text header fields",
       repeated("# k: v\n", 5000) + "1\n",
       {},
       "bad: line 4097: more than the reader's limit of 4096 header fields"},
      {"chn channels", chn_bytes(std::vector<uint32_t>(100, 1)),
       with(&ReadLimits::max_total_channels, 10), "bad: byte 28: more channels"},
      {"gf3 channels", radware_bytes(std::vector<float>(100, 1.0f), false),
       with(&ReadLimits::max_total_channels, 10),
       "bad: byte 12: channel count 100 is out of range"},
      {"cnf channels", cnf_bytes(std::vector<uint32_t>(256, 1)),
       with(&ReadLimits::max_total_channels, 10), "more channels"},
  };
  for (const Bomb& b : bombs) {
    try {
      // Only ReadError is caught. Running out of memory would surface as std::bad_alloc and fail
      // the test, so a limit must act before the memory is requested.
      parse_spectrum(b.bytes, "bad", b.limits);
      ADD_FAILURE() << b.label << ": no error";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos)
          << b.label << ": " << e.what();
    }
  }
  // Just inside each limit the same files read.
  EXPECT_EQ(parse_spectrum(n42_2006(repeated(zero_run, 4)), "ok").spectra.size(), 4u);
  // Fifty channels under a limit of 50: the limit itself is still allowed.
  EXPECT_EQ(parse_spectrum("$DATA:\n0 49\n" + repeated("1\n", 50), "ok",
                           with(&ReadLimits::max_total_channels, 50))
                .spectra[0]
                .counts.size(),
            50u);
}

// A portal monitor's N42-2006 file: a thousand spectra of 16384 channels, mostly zero runs, in
// a few hundred kilobytes. Its 17 million channels take 139 MB and read at the defaults.
TEST(Limits, APortalMonitorsManySpectraReadAtTheDefaults) {
  // 5 and 7 enclose a run of 16382 zeros, which makes 16384 channels. Times 1064 spectra that is
  // 17432576 channels, about half of the default limit of 33554432, and at 8 bytes a count the 139
  // MB stated above.
  const std::string spectrum =
      "<Spectrum><ChannelData Compression=\"CountedZeroes\">5 0 16382 7</ChannelData></Spectrum>";
  const SpectrumFile f = parse_spectrum(n42_2006(repeated(spectrum, 1064)), "portal.n42");
  ASSERT_EQ(f.spectra.size(), 1064u);
  EXPECT_EQ(f.spectra.back().counts.size(), 16384u);
  EXPECT_EQ(f.spectra.back().counts.front(), 5.0);
  EXPECT_EQ(f.spectra.back().counts.back(), 7.0);
}

TEST(Limits, ScaledLimitsGrowTogetherAndNeverShrink) {
  // From 2^32 file bytes follow 2^30 channels and 2^26 pieces of markup, a quarter and a
  // sixty-fourth of the bytes.
  const ReadLimits big = ReadLimits::scaled_to(uint64_t{1} << 32);
  EXPECT_EQ(big.max_file_bytes, uint64_t{1} << 32);
  EXPECT_EQ(big.max_total_channels, uint64_t{1} << 30);
  EXPECT_EQ(big.max_xml_markup, uint64_t{1} << 26);
  // For 1000 bytes the same shares would be 250 and about 16. The file limit follows the request,
  // but the other two stay at their defaults as a lower bound.
  const ReadLimits small = ReadLimits::scaled_to(1000);
  EXPECT_EQ(small.max_file_bytes, 1000u);
  EXPECT_EQ(small.max_total_channels, ReadLimits{}.max_total_channels);
  EXPECT_EQ(small.max_xml_markup, ReadLimits{}.max_xml_markup);
}

TEST(Limits, DeepNestingNeedsNoStack) {
  // A million nested elements: more than any stack holds frames for.
  const size_t depth = 1000000;
  // The spectrum sits at the innermost level, so it is found only if the whole depth is walked.
  const std::string deep = "<N42InstrumentData>" + repeated("<a>", depth) +
                           "<Spectrum><ChannelData>4 5</ChannelData></Spectrum>" +
                           repeated("</a>", depth) + "</N42InstrumentData>";
  ReadLimits limits;
  // The nested elements alone bring two million tags, so the markup limit is set well above that;
  // otherwise the number of tags could refuse the file before its depth is tested.
  limits.max_xml_markup = 4 * depth;
  const SpectrumFile f = parse_spectrum(deep, "deep", limits);
  ASSERT_EQ(f.spectra.size(), 1u);
  EXPECT_EQ(f.spectra[0].counts, (std::vector<double>{4, 5}));
}

TEST(Limits, ManySpectraShareTheirCalibrationsAndStartTime) {
  // The lookups that each spectrum makes are answered once per document.
  std::string body = "<StartTime>2020-01-01T00:00:00Z</StartTime>";
  body +=
      "<Calibration Type=\"Energy\" ID=\"e\"><Equation><Coefficients>1 2</Coefficients>"
      "</Equation></Calibration>";
  // Each spectrum lists two ids. The first, x, names nothing, and the calibration must still be
  // found through the second. With 2000 spectra asking for the same element, searching the
  // document anew each time would be costly.
  body +=
      repeated("<Spectrum CalibrationIDs=\"x e\"><ChannelData>1</ChannelData></Spectrum>", 2000);
  const SpectrumFile f = parse_spectrum(n42_2006(body), "many");
  ASSERT_EQ(f.spectra.size(), 2000u);
  for (const SpectrumRecord& r : f.spectra) {
    EXPECT_EQ(r.start_time, "2020-01-01T00:00:00Z");
    EXPECT_EQ(r.energy_calibration, (std::vector<double>{1, 2}));
  }
}

TEST(Limits, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  const std::string dir = ::testing::TempDir();
  const std::string fifo = dir + "/morvex-limits-fifo";
  ::unlink(fifo.c_str());
  // The unlink above clears a FIFO left by an aborted run, for which mkfifo would fail. Mode 0600
  // lets the owner read it, so a refusal does not come from missing permission.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, const char*>> paths = {
      {fifo, "is a pipe (FIFO)"},    // no writer: an open for reading would wait forever
      {"/dev/zero", "is a device"},  // endless
      {"/dev/null", "is a device"},
  };
  for (const auto& [path, message] : paths) {
    try {
      // The refusal has to come from the kind of file, before any data is awaited: a blocked open
      // would hang the test and not fail it.
      read_spectrum_file(path);
      ADD_FAILURE() << path << " read";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  ::unlink(fifo.c_str());

  // A regular file past the byte limit is refused from its size, before it is read.
  const std::string big = dir + "/morvex-limits-big.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read. A thousand lines of two bytes give the 2000 bytes in the message.
  std::ofstream(big) << repeated("1\n", 1000);
  try {
    read_spectrum_file(big, with(&ReadLimits::max_file_bytes, 100));
    ADD_FAILURE() << "large file read";
  } catch (const ReadError& e) {
    EXPECT_NE(
        std::string(e.what()).find("larger than the reader's limit of 100 bytes (it holds 2000"),
        std::string::npos)
        << e.what();
  }
  // The same file reads under the default limits, which shows that the refusal came from the limit
  // of 100 and not from the content.
  EXPECT_EQ(read_spectrum_file(big).spectra[0].counts.size(), 1000u);
  ::unlink(big.c_str());
}

// One reader over files of every size in turn (growing, then a large one, then small ones
// again) gives each file's own bytes, as read_file_bytes() does, and the same refusals; a
// refused file leaves the reader usable.
TEST(Limits, AReaderKeptAcrossFilesGivesEachFileItsOwnBytes) {
  const std::string dir = ::testing::TempDir();
  FileReader reader;
  // The fourth size, 5 x 2^20 bytes, makes a reader that reuses its memory grow; the files of 10
  // and 0 bytes after it would show old contents left behind.
  const std::vector<size_t> sizes = {3, 1000, 70000, 5u << 20, 10, 0, 4096};
  for (size_t k = 0; k < sizes.size(); ++k) {
    const std::string path = dir + "/morvex-reader-" + std::to_string(k);
    std::string bytes(sizes[k], '\0');
    // k shifts the letters, so files of different turns differ at every position they share:
    // position 0 is 'a' in the first and 'b' in the second. Leftover bytes of an earlier file
    // therefore cannot pass for those of the current one.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + k) % 26);
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(reader.read(path), bytes) << sizes[k] << " bytes";
    EXPECT_EQ(read_file_bytes(path), bytes);
    // At the 70000-byte file the reader also meets a limit of 100 and then a directory. The larger
    // file of the next turn must read normally after both refusals.
    if (k == 2) {
      EXPECT_THROW(reader.read(path, with(&ReadLimits::max_file_bytes, 100)), ReadError);
      EXPECT_THROW(reader.read(dir), ReadError);
    }
    ::unlink(path.c_str());
  }
  const std::string spe = dir + "/morvex-reader.Spe";
  std::ofstream(spe) << "$DATA:\n0 2\n4\n5\n6\n";
  // The reader passed in has already served files of other sizes and two refusals; {} asks for the
  // default limits.
  EXPECT_EQ(read_spectrum_file(spe, {}, reader).spectra[0].counts, (std::vector<double>{4, 5, 6}));
  ::unlink(spe.c_str());
}

// The measured spectra the project keeps beside it, read in place.
class RealSpectra : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. Without the environment variable the folder is looked up
  // relative to the working directory, so it depends on where the tests are started. A skip in
  // SetUp keeps the test body from running.
  void SetUp() override {
    const char* env = std::getenv("MORVEXCALC_SPECTRA_DIR");
    dir_ = env ? env : "../shared/spectra";
    // Only an absent folder skips; a folder that is there must hold every file named below.
    if (!std::filesystem::is_directory(dir_)) GTEST_SKIP() << "no spectra folder at " << dir_;
  }
  // The name may contain a subfolder, such as formats/. Valid once SetUp has run, since dir_ is
  // empty before that.
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(RealSpectra, EachFormatReadsWithItsKnownShape) {
  // spectra is the number of spectra in the file; channels, live time and slope are those of the
  // first one, the only one checked in detail.
  struct Known {
    const char* file;
    const char* format;
    size_t spectra;
    size_t channels;
    double live_s;
    double slope_kev;  // 0: no calibration
  };
  const Known known[] = {
      {"Mendocino_07-10-13_Acq-10-10-13.Spe", "spe", 1, 8192, 595642, 0.378444},
      {"SGM102432.spe", "spe", 1, 4094, 300, 0},
      {"Cs137LowResNoCalib.spe", "spe", 1, 2048, 28, 0},
      {"Co60LowResNoCalib.spe", "spe", 1, 2048, 96, 0},
      {"ba133_source_640s_20100317.n42", "n42", 8, 16384, 629.17, 0.187422},
      {"01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf", "cnf", 1, 4096, 841.42,
       0.7189929485321045},
  };
  for (const Known& k : known) {
    // The folder is there, so each of its known files must be too.
    if (!std::filesystem::exists(path(k.file))) {
      // A non-fatal failure and the continue after it let the remaining files be checked. Without
      // the continue, the read below would throw ReadError and end the test here.
      ADD_FAILURE() << "missing from the spectra folder: " << path(k.file);
      continue;
    }
    const SpectrumFile f = read_spectrum_file(path(k.file));
    EXPECT_EQ(f.format, k.format) << k.file;
    ASSERT_EQ(f.spectra.size(), k.spectra) << k.file;
    const SpectrumRecord& s = f.spectra[0];
    EXPECT_EQ(s.counts.size(), k.channels) << k.file;
    EXPECT_DOUBLE_EQ(s.live_time_s, k.live_s) << k.file;
    // 0 is an exact marker from the table, not a computed value, so comparing with == is reliable.
    // Such files must give no calibration at all, not one of zeros.
    if (k.slope_kev == 0.0) {
      EXPECT_TRUE(s.energy_calibration.empty()) << k.file;
    } else {
      ASSERT_GE(s.energy_calibration.size(), 2u) << k.file;
      EXPECT_DOUBLE_EQ(s.energy_calibration[1], k.slope_kev) << k.file;
    }
  }
}

// Files of other writers' variants (formats/README.md): channels, times, calibration and total
// as the files themselves state them.
TEST_F(RealSpectra, OtherWritersVariantsReadWhole) {
  struct Known {
    const char* file;
    const char* format;
    size_t channels;
    double live_s;
    double real_s;
    const char* start;
    std::vector<double> calibration;  // to 1e-4 keV
    double total;
  };
  // The CNF constant is written as a sum to show the shift of one channel: -64.378 + 0.9596 x with
  // x = k + 1 gives -63.4184 at index k = 0.
  const Known known[] = {
      // The last record padded with three zeros past channel 8191.
      {"formats/2019_Sample1A.IEC",
       "iec",
       8192,
       14421.1,
       14434.32,
       "2019-10-07T11:59:56",
       {-0.120176, 0.197514},
       31765},
      // Acquisition mode "TLIS"; the stored -64.378 + 0.9596 x is for channels from 1.
      {"formats/gui_test_data_lab_sources.cnf",
       "cnf",
       4096,
       800.0,
       811.1999999,
       "2007-03-17T14:36:06.842",
       {-64.378 + 0.9596, 0.9596},
       2442578},
      // About 100 header lines; "Energy Equation,0.6121keV+0.7253*Ch", "Total counts,10437993".
      {"formats/gui_test_data_hpge_NH3.pha.txt",
       "text",
       16384,
       900.0,
       1127.01,
       "2023-07-20T09:34:50",
       {0.6121, 0.7253},
       10437993},
  };
  for (const Known& k : known) {
    if (!std::filesystem::exists(path(k.file))) {
      ADD_FAILURE() << "missing from the spectra folder: " << path(k.file);
      continue;
    }
    const SpectrumFile f = read_spectrum_file(path(k.file));
    EXPECT_EQ(f.format, k.format) << k.file;
    ASSERT_EQ(f.spectra.size(), 1u) << k.file;
    const SpectrumRecord& s = f.spectra[0];
    EXPECT_EQ(s.counts.size(), k.channels) << k.file;
    EXPECT_DOUBLE_EQ(s.live_time_s, k.live_s) << k.file;
    EXPECT_NEAR(s.real_time_s, k.real_s, 1e-6) << k.file;
    EXPECT_EQ(s.start_time, k.start) << k.file;
    // Two terms are expected for each of these files: a third, even one of zero, would fail here.
    ASSERT_EQ(s.energy_calibration.size(), k.calibration.size()) << k.file;
    for (size_t i = 0; i < k.calibration.size(); ++i)
      EXPECT_NEAR(s.energy_calibration[i], k.calibration[i], 1e-4) << k.file << " term " << i;
    // Whole counts add without rounding in a double up to 2^53, far above the largest total in the
    // table, so the sum can be compared exactly.
    EXPECT_EQ(std::accumulate(s.counts.begin(), s.counts.end(), 0.0), k.total) << k.file;
    EXPECT_TRUE(s.warnings.empty()) << k.file << ": " << s.warnings.at(0);
  }
}

TEST_F(RealSpectra, CnfAgreesWithItsCountsAndTimes) {
  const std::string f = path("01122014152731-GT01122014182338-GA37.4963000N-GO122.4633000W.cnf");
  // A fatal check: unlike the loops above, this test has nothing left to examine without its file.
  ASSERT_TRUE(std::filesystem::exists(f)) << "missing from the spectra folder: " << f;
  const SpectrumRecord s = read_spectrum_file(f).spectra[0];
  EXPECT_EQ(std::accumulate(s.counts.begin(), s.counts.end(), 0.0), 683658.0);
  EXPECT_DOUBLE_EQ(s.real_time_s, 849.51);
  // The start lies on an eighth of a second and prints as .125: zeros at the end of the 100 ns
  // fraction are dropped.
  EXPECT_EQ(s.start_time, "2014-01-12T15:12:28.125");
  // Every truncation of a real file fails cleanly.
  const std::string bytes = slurp(f);
  // The cuts leave nothing, 100 bytes, 2096 bytes and all but the last byte. Even the single
  // missing byte at the end must be noticed and must not shorten the spectrum silently.
  for (size_t keep : {size_t{0}, size_t{100}, size_t{0x830}, bytes.size() - 1}) {
    EXPECT_THROW(parse_spectrum(std::string_view(bytes).substr(0, keep), "cut"), ReadError) << keep;
  }
}

}  // namespace
}  // namespace morvex::io
