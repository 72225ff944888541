// Parts of the printers of the model objects (PredictorCL, PredictorPoiss,
// RandomCL, RandomPoiss) that are the same in several of them. Every label is
// followed by its matrix printed without header.
#ifndef MORVEX_MODEL_MODELPRINT_H
#define MORVEX_MODEL_MODELPRINT_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/hostGuard.h"

namespace modelPrint {

const int allColumns = -1;

// label, then the first maxcol columns of A (all when maxcol < 0).
void labelled(const char* label, const MatrixRect<double>& A, const int& maxcol = allColumns);
void labelled(const char* label, const MatrixLT<double>& A);

// "None", "Normal", "G-spline" for the codes 0, 1, 2, else "Unknown".
const char* distributionName(int REdist);

// The coefficients and their independent normal priors of a fixed-effects
// object: "\nTHETA:\n" and "\nPRIOR FOR THETA:\n".
void coefficients(const MatrixRect<double>& Theta, const MatrixRect<double>& PriorMean,
                  const MatrixRect<double>& PriorInvVar, const MatrixRect<double>& PriorWMean);

// The middle of the random-effects objects' printers, from the cluster counts
// to the prior of the inverse variance; `shown` limits the per-cluster matrices.
template <class RE>
void randomEffects(const RE& R, const int& shown) {
  const int noHeader = 0;
  Host::print("N=%d,  n=%d,  max(ni)=%d\n", R._N, R._n, R._maxni);
  Host::print("ni: ");
  R._ni.printI(noHeader, shown);
  Host::print("RE distribution: %s\n", distributionName(R._REdist));
  labelled("\nTHETA:\n", R._Theta, shown);

  Host::print("\nMOMENTS OF THETA:\n");
  labelled("* REMean: ", R._REMean);
  labelled("* REInvVar:\n", R._REInvVar);
  labelled("* REInvVarL:\n", R._REInvVarL);

  Host::print("\nPRIOR FOR MEANS:\n");
  labelled("* REMeanPriorMean: ", R._REMeanPriorMean);
  labelled("* REMeanPriorInvVar: ", R._REMeanPriorInvVar);
  labelled("* REMeanPriorWMean: ", R._REMeanPriorWMean);

  Host::print("\nPRIOR FOR INVERSE VARIANCE MATRIX:\n");
  labelled("* REInvVarPriorDF:\n", R._REInvVarPriorDF);
  labelled("* REInvVarPriorInvScale:\n", R._REInvVarPriorInvScale);
}

// The end of every object's printer: "\nLINEAR PREDICTORS:\n" and
// "\nDESIGN MATRICES:\n" with their first `shown` columns, then "\n". The
// cumulative-logit objects pass their logit-specific and common predictors
// etaV, etaX and the logit-specific design V; the Poisson ones, which have
// none of these, pass null for all three.
void predictorsAndDesign(const int& shown, const MatrixRect<double>& eta,
                         const MatrixRect<double>* etaV, const MatrixRect<double>* etaX,
                         const MatrixRect<double>* V, const MatrixRect<double>& X);

}  // namespace modelPrint

#endif
