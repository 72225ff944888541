#include "entry/predict_cumlogit.h"

#include <vector>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/predict_common.h"
#include "entry/predict_loop.h"
#include "model/util_cumlogit.h"

namespace {

const char* const kModule = "predict_cumlogit";

}  // namespace

extern "C" {

void predict_cumlogit(double* prob, double* probMean, double* quantProb, int* nquant,
                      int* storeAll, int* C, int* n, int* N, int* ni, double* X, double* V,
                      int* p, int* q, double* XRE, double* VRE, int* pRE, int* qRE,
                      int* REdist, int* withREmean, int* G_dim, double* Gparams,
                      double* ThetaSample, double* REmeanSample, double* REvarSample,
                      int* isVar, int* niter, char** wPath, char** indPath, int* skip, int* by,
                      int* logw, int* onlyNonZero, int* nwrite, int* err) {
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    using argCheck::product;
    const argCheck::Entry e = argCheck::Entry::file(kModule);
    predict_loop::Settings s{kModule, 0, *N, 0, *niter, *skip, *by, *nquant, *storeAll,
                             *REdist, *withREmean, *isVar, *logw, *onlyNonZero, *nwrite};
    if (*niter >= 1 && *skip >= 0 && *by >= 1 && *by <= *niter) {
      argCheck::atLeast(e, "the number of logits", *C, 1, "C");
      argCheck::atLeast(e, "the number of observations", *n, 1, "n");
      argCheck::atLeast(e, "the number of clusters", *N, 1, "N");
      argCheck::atLeast(e, "the number of rows of X", *p, 0, "p");
      argCheck::atLeast(e, "the number of rows of V", *q, 0, "q");
      argCheck::atLeast(e, "the number of rows of XRE", *pRE, 0, "pRE");
      argCheck::atLeast(e, "the number of rows of VRE", *qRE, 0, "qRE");
      const long long nF = *p + product({*q, *C}), nR = *pRE + product({*qRE, *C});
      argCheck::lengthsFit(
          e, {{"the length p*n of X", product({*p, *n}), "p, n"},
              {"the length q*n of V", product({*q, *n}), "q, n"},
              {"the length pRE*n of XRE", product({*pRE, *n}), "pRE, n"},
              {"the length qRE*n of VRE", product({*qRE, *n}), "qRE, n"},
              {"the number of random coefficients pRE + qRE*C", nR, "pRE, qRE, C"},
              {"the length niter*(p + q*C) of ThetaSample", product({*niter, nF}), "niter"},
              {"the number (C + 1)*n of category probabilities", product({*C + 1LL, *n}),
               "C, n"},
              {"the length C*n of the linear predictors", product({*C, *n}), "C, n"}});
      argCheck::clusterSizes(e, ni, *N, *n, "ni");
      s.m = static_cast<int>(product({*C + 1LL, *n}));
      s.nRandom = static_cast<int>(nR);
    }
    predict_loop::checkSettings(s, G_dim, [&] {
      Host::printErr("qRE=%d,  pRE=%d,  C=%d,  nRandom=%d;   G_dim[0]=%d\n", *qRE, *pRE, *C,
                     s.nRandom, G_dim[0]);
    });

    const long long Cn = product({*C, *n});
    std::vector<double> offset, etaV, etaX, etaVRE, etaXRE, eta;
    predict_common::allocateZeroed(offset, Cn, kModule, "Not enough memory available (offset)");
    predict_common::allocateZeroed(etaV, Cn, kModule, "Not enough memory available (etaV, etaX)");
    predict_common::allocateZeroed(etaX, *n, kModule, "Not enough memory available (etaV, etaX)");
    predict_common::allocateZeroed(etaVRE, Cn, kModule, "Not enough memory available (etaVRE, etaXRE)");
    predict_common::allocateZeroed(etaXRE, *n, kModule, "Not enough memory available (etaVRE, etaXRE)");
    predict_common::allocateZeroed(eta, Cn, kModule, "Not enough memory available (eta)");
    const long long nF = *p + product({*q, *C});

    predict_loop::run(
        s, prob, probMean, quantProb, G_dim, Gparams, REmeanSample, REvarSample, *wPath,
        *indPath, [&](int k, const double* b, double* out) {
          int anyZero = 0;
          const double* theta = ThetaSample + k * nF;
          if (b)
            util_cumlogit::prob_etas_etaREs_cumlogit2(
                &anyZero, out, etaX.data(), etaV.data(), etaXRE.data(), etaVRE.data(),
                eta.data(), offset.data(), theta, b, X, V, XRE, VRE, *N, ni, *C, *p, *q, *pRE,
                *qRE);
          else
            util_cumlogit::prob_etas_cumlogit2(&anyZero, out, etaX.data(), etaV.data(),
                                               eta.data(), offset.data(), theta, X, V, *n, *C,
                                               *p, *q);
        });
  });
}

}  // extern "C"
