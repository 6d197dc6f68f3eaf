// Canberra .CNF: a list of 48-byte block descriptors from byte 0x70, each holding a block id
// (uint32 at +0) and the block's byte offset (uint32 at +10). Every block starts with its own
// id again and has a 48-byte header. The blocks read here:
//   0x00012000 acquisition parameters: at +0x22 and +0x24 two uint16 offsets o1 and o2 into
//     the block after its header; the acquisition mode is a 4-character tag at header + 0x80;
//     the channel count is 256 x the byte at header + 0x8a; the energy calibration is four
//     PDP-11 floats at header + o1 + 0x44; start, real and live time are three uint64 at
//     header + o2 + 1.
// The mode tag names how the spectrum was taken, not where its parameters are: pulse-height
// analysis writes "PHA+" (or "PHA "), a list-mode acquisition histogrammed by its program
// "TLIS" (time-stamped list), and both keep the parameters at the same places. A multichannel
// scaling acquisition ("MCS") holds counts per time bin, not a pulse-height spectrum, and is
// refused; any other tag is kept in the metadata and read by the same layout.
//   0x00012001 sample: the 64-character title right after the header.
//   0x00012005 channel data: uint32 counts from block + 0x200.
// CNF numbers its channels from 1: the stored energy calibration (and the file's own peak table)
// take channel 1 for the first count, so the calibration is re-expressed here for indices from 0.
// Times are counts of 100 ns: the start since 1858-11-17 (the Modified Julian Date epoch), the
// durations stored negated in two's complement. A PDP-11 float is an IEEE single with its two
// 16-bit halves swapped and an exponent larger by 2. Everything else is little-endian.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "formats.hpp"
#include "morvexcalc_io/channel_fit.hpp"
#include "reader_support.hpp"

namespace morvex::io::detail {

namespace {

constexpr uint64_t DESCRIPTORS = 0x70;
constexpr uint64_t DESCRIPTOR_BYTES = 0x30;
constexpr uint64_t BLOCK_HEADER = 0x30;
constexpr uint32_t ACQUISITION = 0x00012000;
constexpr uint32_t SAMPLE = 0x00012001;
constexpr uint32_t CHANNELS = 0x00012005;

double pdp11_float(const ByteReader& in, uint64_t at, const char* what) {
  const uint32_t raw = in.u32le(at, what);
  const uint32_t swapped = (raw >> 16) | (raw << 16);
  return static_cast<double>(std::bit_cast<float>(swapped)) / 4.0;
}

double duration_s(uint64_t raw) noexcept {
  return static_cast<double>(~raw + 1) * 1e-7;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) noexcept {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The start time to its tick (100 ns): the fraction of a second, when there is one, with its
// trailing zeros dropped.
std::string iso_time(uint64_t ticks) {
  constexpr int64_t MJD_EPOCH_TO_UNIX_S = 3506716800;
  const auto seconds = static_cast<int64_t>(ticks / 10000000) - MJD_EPOCH_TO_UNIX_S;
  const auto fraction = static_cast<unsigned>(ticks % 10000000);
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<long long>(year), month, day, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  std::string iso = text;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%07u", fraction);
    std::string_view shown = digits;
    while (shown.back() == '0') shown.remove_suffix(1);
    iso += shown;
  }
  return iso;
}

}  // namespace

bool looks_like_cnf(std::string_view bytes) noexcept {
  if (bytes.size() < DESCRIPTORS + DESCRIPTOR_BYTES) return false;
  uint32_t id = 0;
  for (size_t i = 4; i-- > 0;) id = (id << 8) | static_cast<uint8_t>(bytes[DESCRIPTORS + i]);
  return (id & 0xffffff00u) == 0x00012000u;
}

SpectrumFile parse_cnf(std::string_view bytes, const std::string& name, const ReadLimits& limits) {
  const ByteReader in(bytes, name);
  uint64_t acquisition = 0;
  uint64_t sample = 0;
  uint64_t channels_block = 0;
  for (uint64_t at = DESCRIPTORS; at + DESCRIPTOR_BYTES <= in.size(); at += DESCRIPTOR_BYTES) {
    const uint32_t id = in.u32le(at, "block descriptor");
    if (id == 0) break;
    const uint64_t offset = in.u32le(at + 10, "block offset");
    if (id == ACQUISITION || id == SAMPLE || id == CHANNELS) {
      in.need(offset, BLOCK_HEADER, "a block header");
      if (in.u32le(offset, "block id") != id)
        in.fail(offset, "block does not start with the id its descriptor at byte " +
                            std::to_string(at) + " gives");
    }
    if (id == ACQUISITION && acquisition == 0) acquisition = offset;
    if (id == SAMPLE && sample == 0) sample = offset;
    if (id == CHANNELS && channels_block == 0) channels_block = offset;
  }
  if (acquisition == 0) in.fail(DESCRIPTORS, "no acquisition-parameter block");
  if (channels_block == 0) in.fail(DESCRIPTORS, "no channel-data block");

  const uint64_t header = acquisition + BLOCK_HEADER;
  const uint64_t o1 = in.u16le(acquisition + 0x22, "parameter offset");
  const uint64_t o2 = in.u16le(acquisition + 0x24, "time offset");
  const std::string mode = printable(in.text(header + 0x80, 4, "acquisition mode"));
  if (mode.rfind("MCS", 0) == 0)
    in.fail(header + 0x80,
            "a multichannel-scaling (MCS) acquisition holds counts per time bin, not a "
            "pulse-height spectrum");
  const uint64_t channel_count = uint64_t{256} * in.u8(header + 0x8a, "channel count");
  if (channel_count == 0) in.fail(header + 0x8a, "channel count is 0");
  if (channel_count > channel_room(limits, 0)) in.fail(header + 0x8a, too_many_channels(limits));

  SpectrumRecord record;
  if (mode.rfind("PHA", 0) != 0)
    record.metadata.emplace_back("acquisition_mode", mode.empty() ? "(none)" : mode);
  for (uint64_t i = 0; i < 4; ++i)
    record.energy_calibration.push_back(
        pdp11_float(in, header + o1 + 0x44 + 4 * i, "energy calibration"));
  while (!record.energy_calibration.empty() && record.energy_calibration.back() == 0.0)
    record.energy_calibration.pop_back();
  if (std::any_of(record.energy_calibration.begin(), record.energy_calibration.end(),
                  [](double c) { return c != 0.0; })) {
    record.metadata.emplace_back("channel_numbering",
                                 "from 1 (energies are given for indices from 0)");
    record.energy_calibration = substitute_channel(record.energy_calibration, 1.0, 1.0);
  }

  const uint64_t times = header + o2 + 1;
  record.start_time = iso_time(in.u64le(times, "start time"));
  record.real_time_s = duration_s(in.u64le(times + 8, "real time"));
  record.live_time_s = duration_s(in.u64le(times + 16, "live time"));
  if (sample != 0) record.name = printable(in.text(sample + BLOCK_HEADER, 64, "sample title"));

  const uint64_t data = channels_block + 0x200;
  in.need(data, 4 * channel_count, "the counts");
  record.counts.reserve(channel_count);
  for (uint64_t i = 0; i < channel_count; ++i)
    record.counts.push_back(in.u32le(data + 4 * i, "counts"));
  SpectrumFile result{name, "cnf", {}};
  result.spectra.push_back(std::move(record));
  return result;
}

}  // namespace morvex::io::detail
