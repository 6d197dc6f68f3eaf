/* A small C host: sends a synthetic spectrum through the C interface channel by channel, smooths
 * it by each rule and prints the counts around a line before and after. */
#include <stdio.h>

#include "morvexcalc.h"
#include "synthetic_spectrum.h"

int main(void) {
  static int32_t counts[MORVEXCALC_SPC_CHANNELS];
  static int32_t smoothed[4][MORVEXCALC_SPC_CHANNELS];
  const struct {
    int32_t type, width;
    const char* label;
  } rules[4] = {{0, 5, "least-sq 5"}, {0, 9, "least-sq 9"}, {1, 7, "gauss 7"}, {2, 5, "kernel"}};
  int32_t ch, r;

  synthetic_spectrum(counts);
  for (ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) sendspc(ch, counts[ch]);

  for (r = 0; r < 4; ++r) {
    if (smooth(rules[r].type, rules[r].width, MORVEXCALC_SPC_CHANNELS - 1) != 0) {
      fprintf(stderr, "smooth(%d, %d) failed\n", rules[r].type, rules[r].width);
      return 1;
    }
    for (ch = 0; ch < MORVEXCALC_SPC_CHANNELS; ++ch) smoothed[r][ch] = getCalcspc(ch);
  }

  printf("Line near channel 1210 of a synthetic spectrum, smoothed by each rule\n\n");
  printf("%7s %8s", "channel", "input");
  for (r = 0; r < 4; ++r) printf(" %11s", rules[r].label);
  printf("\n");
  for (ch = 1198; ch <= 1222; ++ch) {
    printf("%7d %8d", ch, gch(ch));
    for (r = 0; r < 4; ++r) printf(" %11d", smoothed[r][ch]);
    printf("\n");
  }
  printf(
      "\nThe fixed kernel weighs the channels above the centre twice, so its line sits a third\n"
      "of a channel lower; the near-Gaussian weights sum to 1 only roughly and truncate.\n");
  return 0;
}
