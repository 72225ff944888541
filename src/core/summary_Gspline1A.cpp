#include "core/summary_Gspline1A.h"

#include "core/In_Output.h"
#include "core/returnR.h"

namespace {

const char* const where = "Error in summary_Gspline1: readWeightsFromFiles1(): ";

[[noreturn]] void reachedEnd(const std::string& path, int iter) {
  errorR((where + ("Reached end of file " + path + " before " +
                   std::to_string(iter + 1) +
                   " sets of G-spline weights were read."))
             .c_str(),
         99);
}

// An unreadable value would otherwise be left as 0 and pass for data.
[[noreturn]] void malformed(const std::string& path, int iter, int j) {
  errorR((where + ("Malformed value " + std::to_string(j + 1) + " in set " +
                   std::to_string(iter + 1) + " of file " + path + "."))
             .c_str(),
         99);
}

// Reading on into the next row would shift every later set.
[[noreturn]] void shortRow(const std::string& path, int iter, int n) {
  errorR((where + ("Row of set " + std::to_string(iter + 1) + " of file " + path +
                   " holds fewer than " + std::to_string(n) + " values."))
             .c_str(),
         99);
}

}  // namespace

namespace summary_Gspline1A {

void readWeightsFromFiles1(double* x, const int& skiprows, const int& iter,
                           const int* n, std::ifstream& file,
                           const std::string& path) {
  for (int i = 0; i < skiprows; i++)
    if (!In_Output::skipRow(file)) reachedEnd(path, iter);
  if (In_Output::atEnd(file)) reachedEnd(path, iter);
  for (int j = 0; j < *n; j++) {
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
