// The tool's side of the plots: option checks, file names, and the plot module, loaded at the
// first plot and kept until the process ends.
#include "plot.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "output_file.hpp"
#include "plot_module.hpp"
#include "plot_text.hpp"

namespace morvex::tool {

namespace {

// The directory of the running executable, from the kernel's own link: symbolic links to the
// tool are resolved, and nothing the caller controls (the current directory, the environment,
// argv[0]) takes part.
std::string executable_directory() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
    if (got < 0) throw std::runtime_error("cannot find the directory of the morvex executable");
    if (static_cast<size_t>(got) < path.size()) {
      path.resize(static_cast<size_t>(got));
      break;
    }
    if (path.size() >= 65536) throw std::runtime_error("the morvex executable's path is too long");
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) throw std::runtime_error("cannot find the morvex executable");
  return path.substr(0, slash + 1);
}

struct LoadedModule {
  PlotRenderEntry entry = nullptr;
  std::string error;  // why there is none
};

LoadedModule load_module() {
  LoadedModule module;
  std::string path;
  try {
    path = executable_directory() + PLOT_MODULE_FILE;
  } catch (const std::exception& e) {
    module.error = std::string("cannot draw plots: ") + e.what();
    return module;
  }
  // Never closed: the module stays until the process ends, as cairo's caches do.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    module.error = "cannot draw plots: the plot module " + path + " cannot be loaded (" +
                   (why != nullptr ? why : "unknown error") +
                   "); it is built and installed beside the morvex executable";
    return module;
  }
  void* symbol = ::dlsym(handle, PLOT_MODULE_ENTRY);
  if (symbol == nullptr) {
    module.error = "cannot draw plots: " + path + " is not morvex's plot module";
    return module;
  }
  module.entry = reinterpret_cast<PlotRenderEntry>(symbol);
  return module;
}

// The module's entry point, loaded once, by whichever thread plots first.
PlotRenderEntry plot_entry() {
  static const LoadedModule module = load_module();
  if (module.entry == nullptr) throw std::runtime_error(module.error);
  return module.entry;
}

}  // namespace

void load_plot_module() {
  plot_entry();
}

bool plot_extension_ok(const std::string& output) {
  const std::string ext = lower_extension(output);
  return ext == "png" || ext == "svg";
}

std::string tagged_plot_name(const std::string& output, const std::string& tag) {
  const size_t dot = output.find_last_of('.');
  return output.substr(0, dot) + "-" + tag + output.substr(dot);
}

PlotRange parse_plot_range(std::string_view text) {
  auto number = [](std::string_view part, bool& kev) {
    if (part.size() >= 3) {
      std::string tail(part.substr(part.size() - 3));
      for (char& ch : tail)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (tail == "kev") {
        kev = true;
        part.remove_suffix(3);
      }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() ||
        !std::isfinite(value))
      throw std::invalid_argument("--range takes LO:HI (channels) or LO:HIkeV, not '" +
                                  display_text(std::string(part), 40) + "'");
    return value;
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    throw std::invalid_argument("--range takes LO:HI (channels) or LO:HIkeV");
  bool lo_kev = false;
  bool hi_kev = false;
  PlotRange range;
  range.lo = number(text.substr(0, colon), lo_kev);
  range.hi = number(text.substr(colon + 1), hi_kev);
  if (lo_kev && !hi_kev)
    throw std::invalid_argument("--range: give keV on both ends or on HI alone (LO:HIkeV)");
  range.kev = hi_kev;
  if (!(range.lo < range.hi)) throw std::invalid_argument("--range: LO must lie below HI");
  return range;
}

std::string render_plot(const PlotRequest& request) {
  const PlotRenderEntry entry = plot_entry();
  std::string bytes;
  std::string error;
  if (!entry(MORVEX_VERSION, sizeof(PlotRequest), &request, &bytes, &error))
    throw std::runtime_error(error.empty() ? "cannot draw the plot" : error);
  return bytes;
}

void draw_plot(const PlotRequest& request) {
  write_output_file(request.output, render_plot(request));
}

}  // namespace morvex::tool
