// Category probabilities of the cumulative-logit model for new clusters,
// averaged over the stored iterations of a chain, with quantiles.
#ifndef MORVEX_ENTRY_PREDICT_CUMLOGIT_H
#define MORVEX_ENTRY_PREDICT_CUMLOGIT_H

#include <Rinternals.h>

extern "C" {
void predict_cumlogit(double* prob, double* probMean, double* quantProb, int* nquant,
                      int* storeAll, int* C, int* n, int* N, int* ni, double* X, double* V,
                      int* p, int* q, double* XRE, double* VRE, int* pRE, int* qRE,
                      int* REdist, int* withREmean, int* G_dim, double* Gparams,
                      double* ThetaSample, double* REmeanSample, double* REvarSample,
                      int* isVar, int* niter, char** wPath, char** indPath, int* skip, int* by,
                      int* logw, int* onlyNonZero, int* nwrite, int* err);

// The same summary through .Call, without the per-iteration values
// (entry/predict_call.h).
SEXP morvex_predict_cumlogit(SEXP args, SEXP threads);
}

#endif
