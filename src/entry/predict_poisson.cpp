#include "entry/predict_poisson.h"

#include <vector>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/predict_common.h"
#include "entry/predict_loop.h"
#include "model/util_poisson.h"

namespace {

const char* const kModule = "predict_poisson";

}  // namespace

extern "C" {

void predict_poisson(double* ecount, double* ecountMean, double* quantProb, int* nquant,
                     int* storeAll, int* n, int* N, int* ni, double* offset, double* X, int* p,
                     double* XRE, int* pRE, int* REdist, int* withREmean, int* G_dim,
                     double* Gparams, double* betaSample, double* REmeanSample,
                     double* REvarSample, int* isVar, int* niter, char** wPath, char** indPath,
                     int* skip, int* by, int* logw, int* onlyNonZero, int* nwrite, int* err) {
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    using argCheck::product;
    const argCheck::Entry e = argCheck::Entry::file(kModule);
    predict_loop::Settings s{kModule, 0, *N, 0, *niter, *skip, *by, *nquant, *storeAll,
                             *REdist, *withREmean, *isVar, *logw, *onlyNonZero, *nwrite};
    if (*niter >= 1 && *skip >= 0 && *by >= 1 && *by <= *niter) {
      argCheck::atLeast(e, "the number of observations", *n, 1, "n");
      argCheck::atLeast(e, "the number of clusters", *N, 1, "N");
      argCheck::atLeast(e, "the number of rows of X", *p, 0, "p");
      argCheck::atLeast(e, "the number of rows of XRE", *pRE, 0, "pRE");
      argCheck::lengthsFit(e, {{"the length p*n of X", product({*p, *n}), "p, n"},
                               {"the length pRE*n of XRE", product({*pRE, *n}), "pRE, n"},
                               {"the length niter*p of betaSample", product({*niter, *p}),
                                "niter, p"}});
      argCheck::clusterSizes(e, ni, *N, *n, "ni");
      s.m = *n;
      s.nRandom = *pRE;
    }
    predict_loop::checkSettings(s, G_dim, [&] {
      Host::printErr("pRE=%d,  nRandom=%d;   G_dim[0]=%d\n", *pRE, s.nRandom, G_dim[0]);
    });

    std::vector<double> etaF, etaRE, eta;
    predict_common::allocateZeroed(etaF, *n, kModule, "Not enough memory available (etaF)");
    predict_common::allocateZeroed(etaRE, *n, kModule, "Not enough memory available (etaRE)");
    predict_common::allocateZeroed(eta, *n, kModule, "Not enough memory available (eta)");
    const long long np = *p;

    predict_loop::run(s, ecount, ecountMean, quantProb, G_dim, Gparams, REmeanSample,
                      REvarSample, *wPath, *indPath, [&](int k, const double* b, double* out) {
                        const double* beta = betaSample + k * np;
                        if (b)
                          util_poisson::ecount_etas_etaREs_poisson(
                              out, etaF.data(), etaRE.data(), eta.data(), offset, beta, b, X,
                              XRE, *N, ni, *p, *pRE);
                        else
                          util_poisson::ecount_etas_poisson(out, eta.data(), offset, beta, X,
                                                            *n, *p);
                      });
  });
}

}  // extern "C"
