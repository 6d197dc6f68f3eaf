/* The public C header compiles as strict C99 and declares what a C host calls. */
#include "morvexcalc.h"

int32_t morvexcalc_c_header_check(void);
int32_t morvexcalc_c_header_check(void) {
  int32_t (*read)(int32_t) = gch;
  double (*centroid)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) =
      peakfch;
  return (read != 0 && centroid != 0) ? MORVEXCALC_SPC_CHANNELS : 0;
}
