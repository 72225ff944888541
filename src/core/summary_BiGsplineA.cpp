/*
 * Rebuilds one sampled set as dense arrays from two streams: the index row names the nonzero
 * components, and the weight row holds values for just those, in the same order. Both streams must
 * stand at matching rows on entry, and each call uses up one row of each beyond the skipped ones,
 * so calls in sequence walk the files together. Every failure throws, which can leave the output
 * arrays partly filled.
 */
#include "core/summary_BiGsplineA.h"

#include "core/In_Output.h"
#include "core/hostGuard.h"
#include "core/returnR.h"

namespace {

using In_Output::Read;

[[noreturn]] void indexEnd(const std::string& path, int iter) {
  errorRf(99,
          "Error in summary_BiGspline: readWeightsFromFilesBi(): Reached end of file %s before "
          "%d sets of G-spline indeces were read.",
          path.c_str(), iter + 1);
}

[[noreturn]] void weightEnd(const std::string& path, int iter) {
  errorRf(99,
          "Error in summary_BiGspline1: readWeightsFromFilesBi(): Reached end of file %s before "
          "%d sets of G-spline weights were read.",
          path.c_str(), iter + 1);
}

// A corrupt index row would otherwise write outside isNonzero and w, and an
// unreadable value would pass for data.
[[noreturn]] void malformed(const char* what, const std::string& path, int iter) {
  errorRf(99,
          "Error in summary_BiGspline: readWeightsFromFilesBi(): Malformed row of G-spline %s in "
          "set %d of file %s.",
          what, iter + 1, path.c_str());
}

template <typename T>
void readOrFail(std::istream& file, T& v, const std::string& path, int iter,
                void (*reportEnd)(const std::string&, int), const char* what) {
  // Both functions passed as reportEnd throw, but the pointer type does not say so, hence the
  // break.
  switch (In_Output::readValue(file, v)) {
    case Read::ok: return;
    case Read::end: reportEnd(path, iter); break;
    case Read::rowEnd:  // a short row must not take its values from the next one
    case Read::malformed: malformed(what, path, iter);
  }
}

}  // namespace

namespace summary_BiGsplineA {

void readWeightsFromFilesBi(int* nNonzero, int* isNonzero, double* w,
                            const int& skiprows, const int& iter,
                            const int* total, std::ifstream& indFile,
                            const std::string& indPath, std::ifstream& wFile,
                            const std::string& wPath) {
  for (int i = 0; i < skiprows; i++) {
    if (!In_Output::skipRow(wFile)) weightEnd(wPath, iter);
    if (!In_Output::skipRow(indFile)) indexEnd(indPath, iter);
  }

  if (In_Output::atEnd(indFile)) indexEnd(indPath, iter);
  int k = 0;
  readOrFail(indFile, k, indPath, iter, indexEnd, "indeces");
  if (k == 0) {
    Host::printErr("Iteration %d,  G-spline with 0 non-zero components.\n", iter + 1);
    errorR("Error in summary_BiGspline: readWeightsFromFilesBi()", 99);
  }
  // Strictly increasing indices below *total cannot number more than *total, so a larger k is
  // rejected before anything is marked.
  if (k < 0 || k > *total) malformed("indeces", indPath, iter);

  int next = 0;  // first component not yet marked
  for (int i = 0; i < k; i++) {
    int c = 0;
    readOrFail(indFile, c, indPath, iter, indexEnd, "indeces");
    // Since next is one past the last marked index, c < next catches negative, repeated and
    // descending indices alike. With *total 5, the row "2 1 3" yields 0 1 0 1 0.
    if (c < next || c >= *total) malformed("indeces", indPath, iter);
    while (next < c) isNonzero[next++] = 0;
    isNonzero[next++] = 1;
  }
  while (next < *total) isNonzero[next++] = 0;
  *nNonzero = k;
  In_Output::discardRow(indFile);

  if (In_Output::atEnd(wFile)) weightEnd(wPath, iter);
  // Continuing that example, weights "0.4 0.6" give w = 0 0.4 0 0.6 0.
  for (int j = 0; j < *total; j++) {
    w[j] = 0;
    if (isNonzero[j]) readOrFail(wFile, w[j], wPath, iter, weightEnd, "weights");
  }
  In_Output::discardRow(wFile);
}

}  // namespace summary_BiGsplineA
