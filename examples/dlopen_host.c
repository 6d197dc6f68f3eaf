/* A legacy-style C host: it loads the shared object at run time with dlopen, looks up all fifteen
 * functions by name, sends the bundled synthetic spectrum channel by channel, runs the
 * zero-area-filter peak search and prints the peak table. It fails (exit code 1) when the library
 * cannot be loaded, a function is missing, or a line of the spectrum is not in the table.
 *
 * Usage: dlopen_host [path-to-libmorvexcalc.so.0]   (default: let the dynamic loader search) */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "morvexcalc.h"
#include "synthetic_spectrum.h"

/* Entries per peak-table array: room for MAX_PEAKS + 1, as the peak search needs. */
#define MAX_PEAKS 20
#define TABLE_ENTRIES (MAX_PEAKS + 1)

/* The fifteen functions, with the types of morvexcalc.h. */
struct morvexcalc_api {
  int32_t (*gch)(int32_t);
  int32_t (*sendspc)(int32_t, int32_t);
  int32_t (*getspc)(int32_t);
  int32_t (*getCalcspc)(int32_t);
  double (*peakfch)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
  int32_t (*smooth)(int32_t, int32_t, int32_t);
  int32_t (*peak)(const double*, double*, double*, double*, double*, double*, int32_t*, int32_t*);
  int32_t (*peak_find)(int32_t, double*, double*, double*, double*, double*, int32_t*, int32_t*);
  int32_t (*comp)(int32_t, double);
  int32_t (*comp_fwhm)(double, int32_t, double, double, double, double, double*, double*, double*);
  int32_t (*aroi)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*, double*, double*,
                  double*, double*, double*);
  int32_t (*naipeak)(int32_t, int32_t, int32_t, int32_t, int32_t*);
  int32_t (*fitdim)(const double*, const double*, int32_t, int32_t);
  int32_t (*fitans)(int32_t, double*);
  int32_t (*fitLOG)(const double*, int32_t, int32_t);
};

/* dlsym hands back an object pointer; copying its bytes into the function pointer is the
 * conversion POSIX guarantees, without the cast ISO C leaves undefined. */
static int find(void* handle, const char* name, void* slot, size_t size) {
  void* symbol = dlsym(handle, name);
  if (symbol == NULL) {
    fprintf(stderr, "dlopen_host: %s not found: %s\n", name, dlerror());
    return 0;
  }
  memcpy(slot, &symbol, size);
  return 1;
}

#define FIND(api, handle, name) find(handle, #name, &(api)->name, sizeof((api)->name))

static int load_api(void* handle, struct morvexcalc_api* api) {
  int ok = 1;
  ok &= FIND(api, handle, gch);
  ok &= FIND(api, handle, sendspc);
  ok &= FIND(api, handle, getspc);
  ok &= FIND(api, handle, getCalcspc);
  ok &= FIND(api, handle, peakfch);
  ok &= FIND(api, handle, smooth);
  ok &= FIND(api, handle, peak);
  ok &= FIND(api, handle, peak_find);
  ok &= FIND(api, handle, comp);
  ok &= FIND(api, handle, comp_fwhm);
  ok &= FIND(api, handle, aroi);
  ok &= FIND(api, handle, naipeak);
  ok &= FIND(api, handle, fitdim);
  ok &= FIND(api, handle, fitans);
  ok &= FIND(api, handle, fitLOG);
  return ok;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libmorvexcalc.so.0";
  static int32_t counts[MORVEXCALC_SPC_CHANNELS];
  double params[MORVEXCALC_PEAK_PARAM_COUNT];
  double centroids[TABLE_ENTRIES], net_areas[TABLE_ENTRIES], backgrounds[TABLE_ENTRIES];
  double net_sigmas[TABLE_ENTRIES], fwhms[TABLE_ENTRIES];
  int32_t left_edges[TABLE_ENTRIES], right_edges[TABLE_ENTRIES];
  double lines[SYNTHETIC_LINES];
  struct morvexcalc_api api;
  int32_t ch, found, k;
  int line, missing = 0;

  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen_host: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  if (!load_api(handle, &api)) return 1;
  printf("Loaded %s: all 15 functions found by name\n\n", path);

  synthetic_spectrum(counts);
  for (ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) api.sendspc(ch, counts[ch]);

  params[MORVEXCALC_PEAK_PARAM_FILTER_TYPE] = 1.0; /* the 9-point zero-area filter */
  params[MORVEXCALC_PEAK_PARAM_FIRST_CHANNEL] = 100.0;
  params[MORVEXCALC_PEAK_PARAM_LAST_CHANNEL] = 8000.0;
  params[MORVEXCALC_PEAK_PARAM_MAX_PEAKS] = MAX_PEAKS;
  params[MORVEXCALC_PEAK_PARAM_FACTOR] = 3.0; /* standard deviations */
  found = api.peak(params, centroids, net_areas, backgrounds, net_sigmas, fwhms, left_edges,
                   right_edges);

  printf("Peak search, 9-point filter, channels 100..8000, 3 standard deviations: %d entries\n\n",
         found);
  printf("%5s %10s %10s %10s %9s %7s %6s %6s\n", "entry", "centroid", "net area", "background",
         "sigma", "fwhm", "left", "right");
  for (k = 0; k < found; ++k) {
    printf("%5d %10.3f %10.1f %10.1f %9.1f %7.3f %6d %6d\n", k, centroids[k], net_areas[k],
           backgrounds[k], net_sigmas[k], fwhms[k], left_edges[k], right_edges[k]);
  }

  synthetic_line_centres(0, lines);
  for (line = 0; line < SYNTHETIC_LINES; ++line) {
    int seen = 0;
    for (k = 0; k < found; ++k) seen |= fabs(centroids[k] - lines[line]) < 1.0;
    if (!seen) {
      fprintf(stderr, "dlopen_host: no entry within a channel of the line at %.0f\n", lines[line]);
      missing = 1;
    }
  }
  dlclose(handle);
  return missing;
}
