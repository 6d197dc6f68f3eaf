#include "plot.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "morvexcalc_io/spectrum_file.hpp"

extern char** environ;

namespace morvex::tool {

namespace {

std::string lower_extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A double-quoted gnuplot string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Removes a temporary file when it goes out of scope.
struct TempFile {
  std::string path;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/morvex-plot-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for gnuplot");
    close(fd);
    path = pattern;
  }
  ~TempFile() { std::remove(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

std::string script(const PlotRequest& r) {
  const bool calibrated = !r.energy_calibration.empty();
  auto x_of = [&](double ch) {
    return calibrated ? io::channel_energy(r.energy_calibration, ch) : ch;
  };
  std::ostringstream s;
  s.precision(10);
  if (lower_extension(r.output) == "svg")
    s << "set terminal svg size 1280,720 dynamic enhanced font 'Sans,12' background '#ffffff'\n";
  else
    s << "set terminal pngcairo size 1280,720 enhanced font 'Sans,11'\n";
  s << "set output " << quoted(r.output) << "\n";
  s << "set title " << quoted(r.title) << " noenhanced\n";
  s << "set logscale y\nset format y '10^{%L}'\nset grid xtics ytics mytics lc rgb '#dddddd'\n";
  s << "set xlabel " << quoted(calibrated ? "Energy (keV)" : "Channel") << "\n";
  s << "set ylabel 'Counts per channel'\nset key top right\nset autoscale xfix\n";
  const bool zoom = r.last_drawn >= r.first_drawn;
  const int32_t from = zoom ? std::max(r.first_drawn, 0) : 0;
  const int32_t to = zoom ? std::min(r.last_drawn, r.channels - 1) : r.channels - 1;
  double top = 1.0;
  s << "$spectrum << EOD\n";
  for (int32_t ch = from; ch <= to; ++ch) {
    const int32_t c = r.counts[static_cast<size_t>(ch)];
    if (c > top) top = c;
    s << x_of(ch) << " " << (c > 0 ? std::to_string(c) : std::string("NaN")) << "\n";
  }
  s << "EOD\n";
  if (!r.overlay.empty()) {
    s << "$overlay << EOD\n";
    for (int32_t ch = from; ch <= to; ++ch) {
      const int32_t c = r.overlay[static_cast<size_t>(ch)];
      s << x_of(ch) << " " << (c > 0 ? std::to_string(c) : std::string("NaN")) << "\n";
    }
    s << "EOD\n";
  }
  s << "$peaks << EOD\n";
  int object = 1;
  int index = 0;
  for (const PlotPeak& p : r.peaks) {
    ++index;
    const auto at = static_cast<int32_t>(std::lround(p.centroid_ch));
    const int32_t height = at >= 0 && at < r.channels ? r.counts[static_cast<size_t>(at)] : 1;
    s << x_of(p.centroid_ch) << " " << (height > 0 ? height : 1) << " " << index << "\n";
  }
  s << "EOD\n";
  for (const PlotPeak& p : r.peaks)
    s << "set object " << object++ << " rect from first " << x_of(p.left_ch - 0.5)
      << ", graph 0 to first " << x_of(p.right_ch + 0.5)
      << ", graph 1 behind fillcolor rgb '#f4a261' fillstyle transparent solid 0.35 noborder\n";
  s << "set yrange [0.5:" << top * 3.0 << "]\n";
  s << "plot $spectrum using 1:2 with steps lc rgb '#1d3557' lw 1 title 'spectrum'";
  if (!r.overlay.empty())
    s << ", $overlay using 1:2 with lines lc rgb '#2a9d8f' lw 1.5 title "
      << quoted(r.overlay_title);
  if (!r.peaks.empty())
    s << ", $peaks using 1:($2*1.6) with points pt 11 ps 1.2 lc rgb '#e63946' title 'peaks'"
      << ", $peaks using 1:($2*2.6):3 with labels font ',9' tc rgb '#e63946' notitle";
  s << "\n";
  return s.str();
}

}  // namespace

bool plot_extension_ok(const std::string& output) {
  const std::string ext = lower_extension(output);
  return ext == "png" || ext == "svg";
}

std::string tagged_plot_name(const std::string& output, const std::string& tag) {
  const size_t dot = output.find_last_of('.');
  return output.substr(0, dot) + "-" + tag + output.substr(dot);
}

void draw_plot(const PlotRequest& request) {
  TempFile script_file;
  TempFile messages;
  {
    std::ofstream out(script_file.path);
    out << script(request);
    if (!out) throw std::runtime_error("cannot write the gnuplot script");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, messages.path.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string program = "gnuplot";
  char* argv[] = {program.data(), script_file.path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot run gnuplot (install the gnuplot-nox package): " +
                             std::string(std::strerror(spawned)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("lost track of gnuplot");
  }
  std::ifstream in(messages.path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      throw std::runtime_error("cannot run gnuplot (install the gnuplot-nox package)");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    throw std::runtime_error("gnuplot failed drawing " + request.output + ": " + text);
  }
}

}  // namespace morvex::tool
