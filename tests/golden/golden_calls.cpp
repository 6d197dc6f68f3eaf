#include "golden/golden_calls.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "morvexcalc.hpp"

namespace morvex::golden {
namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream in(text);
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

int32_t to_int32(const std::string& token) {
  std::size_t used = 0;
  const long long v = std::stoll(token, &used, 10);
  if (used != token.size() || v < INT32_MIN || v > INT32_MAX) {
    throw std::runtime_error("not a 32-bit integer: " + token);
  }
  return static_cast<int32_t>(v);
}

double to_double(const std::string& token) {
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size()) throw std::runtime_error("not a double: " + token);
  return v;
}

class Checksum {
 public:
  explicit Checksum(std::size_t count) { word(count); }
  void word(uint64_t w) {
    hash_ ^= w;
    hash_ *= 0x100000001b3ULL;
  }
  void add(int32_t v) { word(static_cast<uint32_t>(v)); }
  void add(double v) { word(std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<uint64_t>(v)); }
  std::string text() const { return format_checksum(hash_); }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

template <typename T>
std::string checksum_of(const std::vector<T>& values) {
  Checksum c(values.size());
  for (T v : values) c.add(v);
  return c.text();
}

std::string channels(testing::Engine& e, bool calculated) {
  std::vector<int32_t> v(SPC_CHANNELS);
  for (int32_t ch = 0; ch < SPC_CHANNELS; ++ch) {
    v[static_cast<std::size_t>(ch)] = calculated ? e.getCalcspc(ch) : e.getspc(ch);
  }
  return checksum_of(v);
}

// Seven arrays filled with a sentinel, so that a replay sees which entries a call wrote.
struct Table {
  explicit Table(std::size_t entries)
      : d(5, std::vector<double>(entries, SENTINEL)),
        i(2, std::vector<int32_t>(entries, INT_SENTINEL)) {}
  static constexpr double SENTINEL = -7.75e300;
  static constexpr int32_t INT_SENTINEL = -7654321;
  std::vector<std::vector<double>> d;
  std::vector<std::vector<int32_t>> i;

  bool written(std::size_t k) const {
    for (const auto& col : d) {
      if (std::bit_cast<uint64_t>(col[k]) != std::bit_cast<uint64_t>(SENTINEL)) return true;
    }
    return i[0][k] != INT_SENTINEL || i[1][k] != INT_SENTINEL;
  }
  // Entries 0 .. n - 1, column by column.
  std::string checksum(std::size_t n) const {
    Checksum c(n);
    for (const auto& col : d)
      for (std::size_t k = 0; k < n; ++k) c.add(col[k]);
    for (const auto& col : i)
      for (std::size_t k = 0; k < n; ++k) c.add(col[k]);
    return c.text();
  }
  std::string entry(std::size_t k) const {
    std::string out;
    for (const auto& col : d) out.append(" ").append(format_double(col[k]));
    for (const auto& col : i) out.append(" ").append(std::to_string(col[k]));
    return out;
  }
};

const std::vector<double>* values_of(const GoldenFile& file, const std::string& name) {
  if (name == "-") return nullptr;
  const auto it = file.values.find(name);
  if (it == file.values.end()) throw std::runtime_error("no values named " + name);
  return &it->second;
}

std::string run_peak(testing::Engine& e, const std::vector<std::string>& a) {
  if (a.size() == 2 && a[1] == "-") {
    return std::to_string(
        e.peak(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  if (a.size() != 6) throw std::runtime_error("peak takes five parameters or -");
  const double params[5] = {to_double(a[1]), to_double(a[2]), to_double(a[3]), to_double(a[4]),
                            to_double(a[5])};
  const int32_t capacity =
      peak_table_capacity(PeakSearchParams{params[0], params[1], params[2], params[3], params[4]});
  Table t(std::min(static_cast<std::size_t>(capacity), TABLE_LIMIT));
  const int32_t n = e.peak(params, t.d[0].data(), t.d[1].data(), t.d[2].data(), t.d[3].data(),
                           t.d[4].data(), t.i[0].data(), t.i[1].data());
  if (n < 0 || static_cast<std::size_t>(n) > t.d[0].size()) {
    throw std::runtime_error("peak stored " + std::to_string(n) + " entries, beyond its table");
  }
  // The entries the call wrote: all it counts for a scan, none for a refused one.
  std::size_t written = 0;
  for (std::size_t k = 0; k < t.d[0].size(); ++k) written += t.written(k) ? 1U : 0U;
  return std::to_string(n) + " cap=" + std::to_string(capacity) +
         " written=" + std::to_string(written) + " " + t.checksum(written);
}

// peak_find CH K: K is the entry the call may write (the count before it). The table has room
// beyond K so that a write to another entry shows instead of landing outside the arrays.
std::string run_peak_find(testing::Engine& e, const std::vector<std::string>& a) {
  const int32_t k = to_int32(a[2]);
  if (k < 0) throw std::runtime_error("peak_find needs the entry it may write");
  const std::size_t entries = static_cast<std::size_t>(k) + 65;
  Table t(entries);
  const int32_t r = e.peak_find(to_int32(a[1]), t.d[0].data(), t.d[1].data(), t.d[2].data(),
                                t.d[3].data(), t.d[4].data(), t.i[0].data(), t.i[1].data());
  std::string out = std::to_string(r);
  for (std::size_t j = 0; j < entries; ++j) {
    if (t.written(j)) out.append(" entry=").append(std::to_string(j)).append(t.entry(j));
  }
  return out;
}

std::string run_aroi(testing::Engine& e, const std::vector<std::string>& a) {
  int32_t p = 0, l = 0, r = 0;
  double ga = 0, na = 0, bg = 0, fw = 0, ns = 0;
  const int32_t s =
      e.aroi(to_int32(a[1]), to_int32(a[2]), to_int32(a[3]), &p, &l, &r, &ga, &na, &bg, &fw, &ns);
  return std::to_string(s) + " " + std::to_string(p) + " " + std::to_string(l) + " " +
         std::to_string(r) + " " + format_double(ga) + " " + format_double(na) + " " +
         format_double(bg) + " " + format_double(fw) + " " + format_double(ns);
}

std::string run_naipeak(testing::Engine& e, const std::vector<std::string>& a) {
  const int32_t min_run = to_int32(a[2]), start = to_int32(a[3]), stop = to_int32(a[4]);
  std::vector<int32_t> peaks(static_cast<std::size_t>(naipeak_capacity(min_run, start, stop)) + 1,
                             Table::INT_SENTINEL);
  const int32_t n = e.naipeak(to_int32(a[1]), min_run, start, stop, peaks.data());
  if (n < 0 || static_cast<std::size_t>(n) >= peaks.size()) {
    throw std::runtime_error("naipeak wrote " + std::to_string(n) + " peaks, beyond its list");
  }
  if (peaks[static_cast<std::size_t>(n)] != Table::INT_SENTINEL) {
    throw std::runtime_error("naipeak wrote past the peaks it counted");
  }
  peaks.resize(static_cast<std::size_t>(n));
  return std::to_string(n) + " " + checksum_of(peaks) + " calc=" + channels(e, true);
}

std::string run_fitdim(testing::Engine& e, const GoldenFile& file,
                       const std::vector<std::string>& a) {
  const int32_t number = to_int32(a[1]);
  const std::vector<double>* x = values_of(file, a[3]);
  const std::vector<double>* y = values_of(file, a[4]);
  for (const auto* v : {x, y}) {
    if (v != nullptr && v->size() < fit_point_count(number)) {
      throw std::runtime_error("fitdim's arrays are shorter than its count");
    }
  }
  return std::to_string(
      e.fitdim(x ? x->data() : nullptr, y ? y->data() : nullptr, number, to_int32(a[2])));
}

std::string run_fitLOG(testing::Engine& e, const GoldenFile& file,
                       const std::vector<std::string>& a) {
  const int32_t first = to_int32(a[1]);
  const int32_t number = to_int32(a[2]);
  const std::vector<double>* run = values_of(file, a[3]);
  if (run != nullptr && run->size() < log_fit_point_count(number)) {
    throw std::runtime_error("fitLOG's run is shorter than its count");
  }
  // The C array is indexed by abscissa; its address is formed in integers, as a caller whose
  // array starts at a negative index would.
  const double* base = nullptr;
  if (run != nullptr) {
    base = reinterpret_cast<const double*>(
        reinterpret_cast<std::uintptr_t>(run->data()) -
        static_cast<std::uintptr_t>(static_cast<int64_t>(first) *
                                    static_cast<int64_t>(sizeof(double))));
  }
  return std::to_string(e.fitLOG(base, first, number));
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", value);
  return buffer;
}

std::string format_checksum(uint64_t checksum) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(checksum));
  return buffer;
}

std::string run_call(testing::Engine& e, const GoldenFile& file, const std::string& call) {
  const std::vector<std::string> a = split(call);
  if (a.empty()) throw std::runtime_error("empty call");
  const std::string& op = a[0];
  const auto arity = [&](std::size_t n) {
    if (a.size() != n + 1) throw std::runtime_error(op + " takes " + std::to_string(n));
  };
  if (op == "load") {
    arity(1);
    const auto it = file.spectra.find(a[1]);
    if (it == file.spectra.end()) throw std::runtime_error("no spectrum named " + a[1]);
    for (std::size_t ch = 0; ch < it->second.size(); ++ch) {
      e.sendspc(static_cast<int32_t>(ch), it->second[ch]);
    }
    return channels(e, false);
  }
  if (op == "spc" || op == "calc") {
    arity(0);
    return channels(e, op == "calc");
  }
  if (op == "sendspc") {
    arity(2);
    return std::to_string(e.sendspc(to_int32(a[1]), to_int32(a[2])));
  }
  if (op == "gch" || op == "getspc" || op == "getCalcspc") {
    arity(1);
    const int32_t ch = to_int32(a[1]);
    return std::to_string(op == "gch"      ? e.gch(ch)
                          : op == "getspc" ? e.getspc(ch)
                                           : e.getCalcspc(ch));
  }
  if (op == "smooth") {
    arity(3);
    const int32_t r = e.smooth(to_int32(a[1]), to_int32(a[2]), to_int32(a[3]));
    return std::to_string(r) + " calc=" + channels(e, true);
  }
  if (op == "peakfch") {
    arity(8);
    int32_t v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = to_int32(a[k + 1]);
    return format_double(e.peakfch(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]));
  }
  if (op == "comp") {
    arity(2);
    return std::to_string(e.comp(to_int32(a[1]), to_double(a[2])));
  }
  if (op == "peak") return run_peak(e, a);
  if (op == "peak_find") {
    arity(2);
    return run_peak_find(e, a);
  }
  if (op == "comp_fwhm") {
    arity(6);
    double fwhm = 0, height = 0, area = 0;
    const int32_t r = e.comp_fwhm(to_double(a[1]), to_int32(a[2]), to_double(a[3]), to_double(a[4]),
                                  to_double(a[5]), to_double(a[6]), &fwhm, &height, &area);
    return std::to_string(r) + " " + format_double(fwhm) + " " + format_double(height) + " " +
           format_double(area);
  }
  if (op == "aroi") {
    arity(3);
    return run_aroi(e, a);
  }
  if (op == "naipeak") {
    arity(4);
    return run_naipeak(e, a);
  }
  if (op == "fitdim") {
    arity(4);
    return run_fitdim(e, file, a);
  }
  if (op == "fitans") {
    if (a.size() == 3 && a[2] == "-") return std::to_string(e.fitans(to_int32(a[1]), nullptr));
    arity(1);
    double value = -1.5;
    const int32_t s = e.fitans(to_int32(a[1]), &value);
    return std::to_string(s) + " " + format_double(value);
  }
  if (op == "fitLOG") {
    arity(3);
    return run_fitLOG(e, file, a);
  }
  throw std::runtime_error("unknown call " + op);
}

GoldenFile read_golden_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  GoldenFile file;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    const auto fail = [&](const std::string& why) {
      throw std::runtime_error(path + ":" + std::to_string(line) + ": " + why);
    };
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> t = split(text);
    if (t[0] == "spectrum" || t[0] == "values") {
      if (t.size() < 2) fail("a name is missing");
      try {
        if (t[0] == "spectrum") {
          if (t.size() != 2 + SPC_CHANNELS) fail("a spectrum has 8192 channels");
          auto& s = file.spectra[t[1]];
          for (std::size_t k = 2; k < t.size(); ++k) s.push_back(to_int32(t[k]));
        } else {
          auto& v = file.values[t[1]];
          for (std::size_t k = 2; k < t.size(); ++k) v.push_back(to_double(t[k]));
        }
      } catch (const std::invalid_argument&) {
        fail("a value does not parse");
      }
    } else if (t[0] == "session") {
      if (t.size() != 2) fail("session takes a name");
      file.sessions.push_back({t[1], {}});
    } else {
      if (file.sessions.empty()) fail("a call before the first session");
      const auto eq = text.find(" = ");
      if (eq == std::string::npos) fail("a call without results");
      file.sessions.back().calls.push_back({text.substr(0, eq), text.substr(eq + 3), line});
    }
  }
  if (file.sessions.empty()) throw std::runtime_error(path + ": no sessions");
  return file;
}

}  // namespace morvex::golden
