/**
 * @file morvexcalc.h
 * @brief The C interface of morvexcalc: numerical routines for 8192-channel spectra.
 *
 * The library holds one input spectrum (`spc`) and one calculated spectrum (`calcspc`) of
 * MORVEXCALC_SPC_CHANNELS signed 32-bit counts each, plus the working state of its routines, in
 * one process-wide instance. The host writes a spectrum with sendspc(), calls the routines, and
 * reads results from return values, from its own arrays and variables, and with getCalcspc().
 *
 * What holds for every function:
 * - **One thread at a time.** The process-wide instance has no locks; a host that analyses in
 *   parallel uses one `morvex::Library` per thread (morvexcalc.hpp) instead.
 * - **The caller owns every array and variable** passed by pointer and sizes it as the function
 *   says. A null output pointer is skipped; a null input array counts as empty.
 * - **Nothing allocates, reads a file, prints, or stops the host**, whatever the arguments.
 *   Floating-point work runs with every trap masked and the host's floating-point control and
 *   status words are restored on return; the results do not depend on the host's rounding mode.
 * - **Channels outside 0..8191 read as 0** wherever a routine reaches them, and writes to them
 *   are dropped without touching anything else.
 * - **Results are bit-exact.** The arithmetic is fixed to the last bit (32-bit integer sums that
 *   wrap around, truncation toward zero where a double becomes an integer, single-precision
 *   weights, a fixed operation order), so every build and platform returns the same bits. A
 *   change of any output bit is an interface change and is listed in the CHANGELOG. One
 *   exception: where a result is NaN it is NaN everywhere, but when NaN inputs with different
 *   payloads meet, which payload comes out may depend on the compiler.
 * - Loading does no work; there is no initialising call. All state starts at zero.
 */
#ifndef MORVEXCALC_H
#define MORVEXCALC_H

#include <stdint.h>

/** Marks the fifteen functions for export while the shared object is built; empty for hosts. */
#if defined(MORVEXCALC_BUILDING_SHARED)
#define MORVEXCALC_API __attribute__((visibility("default")))
#else
#define MORVEXCALC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Channels in each spectrum, numbered 0 to 8191. */
#define MORVEXCALC_SPC_CHANNELS 8192

/** Entries of the parameter block of peak(), in order. */
#define MORVEXCALC_PEAK_PARAM_FILTER_TYPE 0   /**< filter type, 0..5, truncated toward zero */
#define MORVEXCALC_PEAK_PARAM_FIRST_CHANNEL 1 /**< first channel tested, truncated */
#define MORVEXCALC_PEAK_PARAM_LAST_CHANNEL 2  /**< last channel tested (inclusive), truncated */
#define MORVEXCALC_PEAK_PARAM_MAX_PEAKS 3     /**< peaks at which the scan stops, truncated */
#define MORVEXCALC_PEAK_PARAM_FACTOR 4        /**< significance, in standard deviations */
#define MORVEXCALC_PEAK_PARAM_COUNT 5         /**< doubles in the block */

/* ---------------------------------------------------------------------------------------------
 * Channel store
 * ------------------------------------------------------------------------------------------- */

/**
 * @brief Reads channel @p ch of the input spectrum.
 * @param ch channel number; outside 0..8191 the result is 0.
 * @return the stored count, exactly as sendspc() stored it. getspc() is the same function.
 */
MORVEXCALC_API int32_t gch(int32_t ch);

/**
 * @brief Writes @p value into channel @p ch of the input spectrum.
 * @param ch channel number; outside 0..8191 the write is dropped and nothing changes.
 * @param value any signed 32-bit count, stored without scaling or clipping.
 * @return 0, always. The calculated spectrum is not touched.
 */
MORVEXCALC_API int32_t sendspc(int32_t ch, int32_t value);

/** @brief Reads channel @p ch of the input spectrum; the same as gch(). */
MORVEXCALC_API int32_t getspc(int32_t ch);

/**
 * @brief Reads channel @p ch of the calculated spectrum (written by smooth() and naipeak()).
 * @param ch channel number; outside 0..8191 the result is 0.
 * @return the count; channels that no routine has written are 0.
 */
MORVEXCALC_API int32_t getCalcspc(int32_t ch);

/* ---------------------------------------------------------------------------------------------
 * Smoothing
 * ------------------------------------------------------------------------------------------- */

/**
 * @brief Smooths the input spectrum into channels 0..@p last of the calculated spectrum.
 *
 * @param type 0: Savitzky-Golay least-squares weights; 1: near-Gaussian weights; 2: the fixed
 *   five-channel kernel. Any other type smooths with the window held from earlier calls.
 * @param width window width in channels: for types 0 and 1, 5, 7 and 9 select the window.
 *   For every type, channels 0..@p width and @p last - @p width..@p last are copied unchanged
 *   (that is @p width + 1 channels at each end) and channels @p width + 1 .. @p last - @p width - 1
 *   are smoothed.
 * @param last highest channel written; channels above it keep their values.
 * @return -1 when @p width < 2 (nothing read or written, the held window unchanged); else 0.
 *
 * Bounds: 2 <= @p width <= @p last <= 8191, and @p width 5, 7 or 9 for types 0 and 1.
 *
 * Contract details that are intended and must not be "fixed":
 * - **The fixed kernel of type 2 weighs the channels above the centre twice**: weights
 *   1, 1, 3, 2, 2 on channels n-2..n+2, divided by 9 and rounded by adding 0.5 and truncating.
 *   Smoothed peaks move a third of a channel toward lower channels.
 * - Types 0 and 1 truncate the running sum toward zero after every distance from the centre,
 *   then divide by the normaliser and truncate again (no rounding to nearest). The near-Gaussian
 *   weights are the single-precision values of 0.403, 0.244, ... and sum to 1 only roughly:
 *   a flat 1000 becomes 998 with width 5.
 * - **The window persists.** Type 0 and 1 with width 5, 7 or 9 select a window of 3, 4 or 5
 *   terms and a weight row; type 2 sets 3 terms and keeps the row; any other type or width
 *   smooths with the terms and row held. Before any selection both are 0 and every smoothed
 *   channel becomes 0.
 *
 * Outside the bounds: reads outside 0..8191 yield 0 (a persisted five-term window with
 * @p width 2 reads channels -1 and @p last + 1 this way), and of the channels the steps above
 * name only those within 0..8191 are written (with @p width > @p last the copies reach channel
 * @p width). Running sums that leave the 32-bit range wrap around; a double result outside it
 * becomes INT32_MIN.
 */
MORVEXCALC_API int32_t smooth(int32_t type, int32_t width, int32_t last);

/* ---------------------------------------------------------------------------------------------
 * Zero-area-filter peak search
 * ------------------------------------------------------------------------------------------- */

/**
 * @brief Zero-area filter response and significance threshold at one channel.
 *
 * response = sum of count x weight over channels @p channel - (n-1) .. @p channel + (n-1), in
 * 32-bit integers that wrap; variance = sum of count x weight^2 (each product 32-bit, summed in
 * double); threshold = 0 - sqrt(variance) x @p factor. A channel is significant when the response
 * is strictly below the threshold. Filter type and n are those the last peak() call set (type 0
 * with n = 0, i.e. the centre weight alone, before any peak()).
 *
 * @param channel centre channel; neighbours outside 0..8191 read as 0.
 * @param factor significance in standard deviations; used as given (NaN gives a NaN threshold,
 *   which nothing falls below).
 * @return 0, always.
 *
 * State: reads the filter type and coefficient count; writes the response, variance and
 * threshold of the peak-search state, which peak() and peak_find() read. With a filter type
 * outside 0..5 (left by a rejected peak() call) every weight counts as 0: response 0,
 * variance 0 and threshold 0 - 0 x @p factor.
 */
MORVEXCALC_API int32_t comp(int32_t channel, double factor);

/**
 * @brief Scans a channel range for peaks and analyses each into one entry of a peak table.
 *
 * @param params five doubles, in order: filter type (0..5: 7-, 9-, 13-point filters and the
 *   7-, 9-, 13-point second-derivative filters), first channel, last channel (inclusive),
 *   maximum number of peaks, significance factor. The first four are truncated toward zero;
 *   NaN, infinities and values outside the 32-bit range become INT32_MIN.
 * @param centroids, net_areas, backgrounds, net_sigmas, fwhms, left_edges, right_edges the
 *   peak table: seven arrays of **max_peaks + 1 entries each** (a value of max_peaks below 0
 *   counts as 0), filled from entry 0. Units: channels for centroids, widths and edges, counts
 *   for areas and the net area's standard deviation.
 * @return the number of entries stored: up to max_peaks + 1, since the final analysis after
 *   the stop test can store one more (**this is intended**).
 *
 * The scan evaluates comp() at first..last + 1; a run of significant channels is followed to
 * its lowest response; after a rising significant channel the next channel is skipped without
 * testing, so a run reaching three or more channels past its lowest channel yields **a second
 * entry for the same peak, taken from its rising flank (intended)**. The first call of
 * peak_find() in a scan that finds a pending candidate only arms the analysis.
 *
 * A filter type of 6 or more, or below 0, is rejected: the previous scan's count is returned,
 * nothing is stored, and only the held filter type changes (to the rejected value).
 * Channels whose filter window lies wholly outside 0..8191 are never significant.
 *
 * State: leaves the filter type and coefficient count for later comp() calls, the candidate
 * flags and channel as the final peak_find() left them, and the background-line fit of the last
 * analysed peak in the fit matrix (read with fitans()).
 */
MORVEXCALC_API int32_t peak(const double* params, double* centroids, double* net_areas,
                            double* backgrounds, double* net_sigmas, double* fwhms,
                            int32_t* left_edges, int32_t* right_edges);

/**
 * @brief One step of the peak scan: records, arms, or analyses the pending candidate.
 *
 * With no candidate pending, records @p channel as the candidate. With one pending and the
 * analysis not yet armed, only arms it. Otherwise analyses the recorded candidate p into entry
 * k = current peak count of the arrays and records @p channel as the new candidate.
 *
 * The analysis: centroid by three-point Gaussian interpolation on p-1, p, p+1; a first width
 * from comp_fwhm() on the gross counts; two four-channel background windows at n = (3 w + 2.9)/2
 * channels from p (a window falling toward the peak or rising away from it is levelled); a
 * straight line through them by fitdim() and fitans(); a second width and the net area from
 * comp_fwhm() on the net counts; edges at p - 1.6 w and p + 1.8 w and a background sum over
 * p - 1.4 w .. p + 1.6 w (both truncated toward zero, **asymmetric by design**, centred on p,
 * not on the centroid); the net area's standard deviation, 0 when the area is not positive.
 * Reads channels p - 34 .. p + 34 at most (outside 0..8191 they read 0).
 *
 * @param channel the channel the caller is at.
 * @param centroids, net_areas, backgrounds, net_sigmas, fwhms, left_edges, right_edges the peak
 *   table, as for peak(); only entry k is written, so each array needs room for k + 1 entries.
 * @return 0, always.
 *
 * State: reads and writes the peak-search state as the last peak() and comp() left it (before
 * any peak() everything is 0, so the first call records); each analysis replaces the fit matrix.
 */
MORVEXCALC_API int32_t peak_find(int32_t channel, double* centroids, double* net_areas,
                                 double* backgrounds, double* net_sigmas, double* fwhms,
                                 int32_t* left_edges, int32_t* right_edges);

/**
 * @brief Derivative peak search over channels @p start .. @p stop - 1.
 *
 * D(x) = sum over k = 1..window/2 of k x (spc[x+k] - spc[x-k]) (each term 32-bit, summed in
 * single precision, rounded after every term); calcspc[x] = D(x) truncated, for every examined
 * x, and **every other channel of the calculated spectrum is cleared**. A peak is reported when
 * D stops being positive after more than @p min_run consecutive positive channels: the channel
 * of the largest count in x-10 .. x+9 (the first on a tie; channel 0 when no count there is
 * above 0). The same channel can be reported twice, and it can lie outside the examined range.
 *
 * @param window derivative window; below 2 the derivative is 0 everywhere and nothing is found.
 * @param min_run a rise must be longer than this to report a peak.
 * @param start, stop examined channels; those outside 0..8191 are not examined.
 * @param peaks output array of at least (stop' - start') / (max(min_run, 0) + 2) entries, where
 *   start' and stop' are @p start and @p stop limited to 0..8192; (stop - start) / 2 always
 *   suffices. No more entries than that are ever written.
 * @return the number of peak channels written.
 *
 * State: none kept; the calculated spectrum is replaced.
 */
MORVEXCALC_API int32_t naipeak(int32_t window, int32_t min_run, int32_t start, int32_t stop,
                               int32_t* peaks);

/* ---------------------------------------------------------------------------------------------
 * Peak shape and regions
 * ------------------------------------------------------------------------------------------- */

/**
 * @brief Gaussian width, height and area from four values at positions @p channel - 1 .. + 2.
 *
 * A straight-line least-squares fit of ln(count) against (position - @p centroid)^2, with the
 * **rounded constants -2.773 for -4 ln 2 and 1.064 for the area factor (intended)**. Counts of
 * exactly 0.0 count as 1.0.
 *
 * @param centroid peak centre, in position units.
 * @param channel position of @p count2.
 * @param count1, count2, count3, count4 values at @p channel - 1, @p channel, +1, +2.
 * @param fwhm receives the full width at half maximum, 0..20: 0 when the points do not bend
 *   downward or the fit is degenerate, and **0 when the width exceeds 20, while @p height and
 *   @p area keep the unclipped values**.
 * @param height receives the fitted height at the centroid.
 * @param area receives 1.064 x width x height.
 * @return 0, always. A degenerate fit (all four counts equal, for instance) writes 0 to all three.
 *   A negative count has no logarithm: then @p fwhm is 0 and @p height and @p area are NaN.
 */
MORVEXCALC_API int32_t comp_fwhm(double centroid, int32_t channel, double count1, double count2,
                                 double count3, double count4, double* fwhm, double* height,
                                 double* area);

/**
 * @brief Finds the peak near @p channel, its region of interest, areas, width and uncertainty.
 *
 * The peak channel P has the largest five-channel sum in @p channel - @p window ..
 * @p channel + @p window - 1 (@p channel itself wins ties, then the lowest channel). The edges
 * walk outward while the counts fall (left at most to P - 3 x window, right to P + 4 x window),
 * and are narrowed to 3 FWHM around P when a width is fitted on four blocks of window/4
 * channels. The background line starts from the single count at the left edge, with slope
 * (right mean - left mean) / (channels in the region). The background area is the 32-bit
 * trapezoid (spc[left] + spc[right]) x channels / 2, truncated.
 *
 * @param window search half-width, walk offset and 4 x block size, in channels.
 * @param channel channel near which the peak is sought.
 * @param last upper channel limit of the search, the right walk and the right edge.
 * @param peak_channel, left, right receive P and the region's edges (both included).
 * @param gauss_area receives the Gaussian area of the width fit (counts).
 * @param net_area, background receive the region's net and background areas (counts).
 * @param fwhm receives the width in channels, 0 when none was fitted.
 * @param net_sigma receives the net area's standard deviation, 0 when the variance is not
 *   positive (@p fwhm is then 0 as well).
 * @return 0, or -1 when a block sum below 1 was raised to 1 (always so for @p window < 4).
 *
 * Bounds: 0 <= @p window, 2 @p window + 5 <= @p channel <= 8186 - 2 @p window, 11 <= @p last <=
 * 8191. Outside them channels outside 0..8191 read as 0 and channel arithmetic does not wrap
 * (edges that leave the 32-bit range wrap when stored). When the walks leave no channel in the
 * region (right edge one below the left), the slope's divisor is 0 and the slope is taken as 0.
 * The block sums run over window / 4 channels each, in order, inside the spectrum or not, so a
 * call takes time in proportion to @p window (about 2 s for a window near INT32_MAX).
 */
MORVEXCALC_API int32_t aroi(int32_t window, int32_t channel, int32_t last, int32_t* peak_channel,
                            int32_t* left, int32_t* right, double* gauss_area, double* net_area,
                            double* background, double* fwhm, double* net_sigma);

/**
 * @brief Centroid of a peak from the counts of channels @p ch - 2 .. @p ch + 3.
 *
 * @param type 0: zero crossing of the derivative stencil (-0.2, -1, 0, 1, 0.2) between @p ch and
 *   @p ch + 1; 1: centre of gravity of @p ch - 1 .. @p ch + 2; 2: Gaussian three-point
 *   interpolation; 3: parabolic three-point interpolation; any other: @p ch itself.
 * @param ch the channel of @p y_0.
 * @param y_m2, y_m1, y_0, y_p1, y_p2, y_p3 the counts of channels @p ch - 2 .. @p ch + 3.
 * @return the centroid in channels. **Degenerate cases return @p ch exactly**: a zero
 *   denominator (type 0: equal derivative estimates; type 1: counts summing to 0; type 3:
 *   2 y_0 = y_p1 + y_m1) and, for type 2, a zero or negative logarithm argument or a zero
 *   logarithm ratio. Reads no state.
 */
MORVEXCALC_API double peakfch(int32_t type, int32_t ch, int32_t y_m2, int32_t y_m1, int32_t y_0,
                              int32_t y_p1, int32_t y_p2, int32_t y_p3);

/* ---------------------------------------------------------------------------------------------
 * Least-squares fitting
 * ------------------------------------------------------------------------------------------- */

/**
 * @brief Least-squares polynomial of degree @p degree through @p number points.
 *
 * Normal equations in an 18 x 18 matrix solved by Gauss-Jordan elimination **without pivot
 * search**; the coefficients stay until the next fit (fitdim(), fitLOG(), or any peak analysis)
 * and are read with fitans().
 *
 * @param x, y point coordinates, @p number entries each; never written.
 * @param number points; 0 or less (or a null array) fits no points.
 * @param degree 0..15. A degree outside that range is refused: -1, nothing changes.
 * @return 0, or -1 for a refused degree.
 *
 * With fewer distinct x than coefficients a pivot is zero and the coefficients are NaN or
 * infinite (nearly zero pivots give finite values of no meaning); the call still returns 0.
 */
MORVEXCALC_API int32_t fitdim(const double* x, const double* y, int32_t number, int32_t degree);

/**
 * @brief Reads coefficient @p index (of x^index) of the last fit.
 * @param index 0..16; indices above the last fit's degree, and every index before any fit, give
 * 0.0.
 * @param value receives the coefficient; for an index outside 0..16 it receives 0.0.
 * @return 0, or -1 for an index outside 0..16.
 */
MORVEXCALC_API int32_t fitans(int32_t index, double* value);

/**
 * @brief Straight line through log10 of values[first .. first + n - 1] against the index.
 *
 * n = @p number, at most 4000 (**the rest is ignored without notice**). Values below 1.0 count as
 * 1.0 (logarithm 0). Afterwards fitans(0) gives the intercept at index 0 (not at @p first) and
 * fitans(1) the slope per index.
 *
 * @param values array indexed by the abscissa; entries @p first .. @p first + n - 1 are read.
 * @param first abscissa of the first value used.
 * @param number values to use; fewer than 2 leave a zero pivot (see fitdim()).
 * @return 0, always.
 */
MORVEXCALC_API int32_t fitLOG(const double* values, int32_t first, int32_t number);

#ifdef __cplusplus
}
#endif

#endif /* MORVEXCALC_H */
