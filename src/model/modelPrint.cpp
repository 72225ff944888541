/*
 * Prints labels through Host::print and leaves the numbers to each matrix's own print, with the
 * line breaks that separate sections carried inside the label strings.
 */
#include "model/modelPrint.h"

#include "core/hostGuard.h"

namespace modelPrint {

namespace {
const int noHeader = 0;
}  // namespace

void labelled(const char* label, const MatrixRect<double>& A, const int& maxcol) {
  // The label goes in as an argument of "%s", so a percent sign inside it is printed as it stands
  // and not read as a format.
  Host::print("%s", label);
  A.print(noHeader, maxcol);
}

void labelled(const char* label, const MatrixLT<double>& A) {
  Host::print("%s", label);
  A.print(noHeader);
}

const char* distributionName(int REdist) {
  static const char* const names[] = {"None", "Normal", "G-spline"};
  // The range test runs before the indexing: a code such as -1 or 3 gives "Unknown" and never
  // reads outside the three names.
  return REdist >= 0 && REdist <= 2 ? names[REdist] : "Unknown";
}

void coefficients(const MatrixRect<double>& Theta, const MatrixRect<double>& PriorMean,
                  const MatrixRect<double>& PriorInvVar, const MatrixRect<double>& PriorWMean) {
  labelled("\nTHETA:\n", Theta);
  Host::print("\nPRIOR FOR THETA:\n");
  labelled("* PriorMean: ", PriorMean);
  labelled("* PriorInvVar: ", PriorInvVar);
  labelled("* PriorWMean: ", PriorWMean);
}

void predictorsAndDesign(const int& shown, const MatrixRect<double>& eta,
                         const MatrixRect<double>* etaV, const MatrixRect<double>* etaX,
                         const MatrixRect<double>* V, const MatrixRect<double>& X) {
  Host::print("\nLINEAR PREDICTORS:\n");
  labelled("* eta:\n", eta, shown);
  // A null pointer drops the label together with the matrix, so no empty heading appears.
  if (etaV) labelled("* etaV:\n", *etaV, shown);
  if (etaX) labelled("* etaX: ", *etaX, shown);
  Host::print("\nDESIGN MATRICES:\n");
  if (V) labelled("* V:\n", *V, shown);
  labelled("* X:\n", X, shown);
  Host::print("\n");
}

}  // namespace modelPrint
