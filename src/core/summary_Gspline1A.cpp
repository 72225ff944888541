/*
 * Reads one row of *n values straight into the caller's array, turning each way a read can fail
 * into its own message. The stream position carries over between calls, so skiprows counts from
 * the row after the last one read.
 */
#include "core/summary_Gspline1A.h"

#include "core/In_Output.h"
#include "core/returnR.h"

namespace {

#define WHERE "Error in summary_Gspline1: readWeightsFromFiles1(): "

[[noreturn]] void reachedEnd(const std::string& path, int iter) {
  errorRf(99, WHERE "Reached end of file %s before %d sets of G-spline weights were read.",
          path.c_str(), iter + 1);
}

// An unreadable value would otherwise be left as 0 and pass for data.
[[noreturn]] void malformed(const std::string& path, int iter, int j) {
  errorRf(99, WHERE "Malformed value %d in set %d of file %s.", j + 1, iter + 1, path.c_str());
}

// Reading on into the next row would shift every later set.
[[noreturn]] void shortRow(const std::string& path, int iter, int n) {
  errorRf(99, WHERE "Row of set %d of file %s holds fewer than %d values.", iter + 1,
          path.c_str(), n);
}

#undef WHERE

}  // namespace

namespace summary_Gspline1A {

void readWeightsFromFiles1(double* x, const int& skiprows, const int& iter,
                           const int* n, std::ifstream& file,
                           const std::string& path) {
  for (int i = 0; i < skiprows; i++)
    if (!In_Output::skipRow(file)) reachedEnd(path, iter);
  if (In_Output::atEnd(file)) reachedEnd(path, iter);
  for (int j = 0; j < *n; j++) {
    // The failing cases need no break because their handlers throw. Values already stored stay in
    // x: with *n 3 and a row "0.2 0.5", x[0] and x[1] are overwritten before j = 2 meets the row
    // end.
    switch (In_Output::readValue(file, x[j])) {
      case In_Output::Read::ok: break;
      case In_Output::Read::end: reachedEnd(path, iter);
      case In_Output::Read::rowEnd: shortRow(path, iter, *n);
      case In_Output::Read::malformed: malformed(path, iter, j);
    }
  }
  In_Output::discardRow(file);
}

}  // namespace summary_Gspline1A
