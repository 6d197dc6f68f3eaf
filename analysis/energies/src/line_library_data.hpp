// The text of data/lines.csv, compiled in.
#ifndef MORVEXCALC_ANALYSIS_LINE_LIBRARY_DATA_HPP
#define MORVEXCALC_ANALYSIS_LINE_LIBRARY_DATA_HPP

namespace morvex::analysis::detail {
extern const char* const LINE_LIBRARY_CSV;
}

#endif
