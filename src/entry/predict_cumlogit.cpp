/*
 * Plugs the cumulative-logit probability routines into the shared prediction loop and offers the
 * result to R through .C and .Call. Both entries pass their sizes through check(), which returns
 * the loop's settings, then build a Cumlogit that borrows the caller's arrays; the loop calls
 * allocate() once per work storage and values() for each iteration. The .C entry also hands back
 * per-iteration values, while the .Call entry returns the summary alone. Blocks of observations
 * may run on several threads there, so the model stays const and values() writes only to its Work
 * and to out.
 */
#include "entry/predict_cumlogit.h"

#include <vector>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/cumlogitSizes.h"
#include "entry/predict_common.h"
#include "entry/predict_call.h"
#include "entry/predict_loop.h"
#include "model/util_cumlogit.h"

namespace {

const char* const kModule = "predict_cumlogit";

// Category probabilities of observations of the design (predict_loop.h).
struct Cumlogit {
  int C, p, q, pRE, qRE;
  // Borrowed, not copied. An observation's values lie side by side, so observation i starts at X +
  // i*p; ThetaSample holds p + q*C values per iteration.
  const double *X, *V, *XRE, *VRE, *ThetaSample;
  // C + 1, as C linear predictors give C + 1 probabilities; the loop divides m by it to recover
  // the number of observations.
  int perObs;

  // Scratch of one caller: runBlocked() gives each thread its own, so threads sharing the model do
  // not write to the same buffers.
  struct Work {
    std::vector<double> offset, etaV, etaX, etaVRE, etaXRE, eta;
  };
  void allocate(Work& w, int nObs) const {
    // With C = 2 a block holds at most 1024 / 3 = 341 observations, so the buffers per linear
    // predictor take 682 values and etaX and etaXRE 341.
    const long long Cn = argCheck::product({C, nObs});
    predict_common::allocateZeroed(w.offset, Cn, kModule, "Not enough memory available (offset)");
    predict_common::allocateZeroed(w.etaV, Cn, kModule, "Not enough memory available (etaV, etaX)");
    predict_common::allocateZeroed(w.etaX, nObs, kModule, "Not enough memory available (etaV, etaX)");
    predict_common::allocateZeroed(w.etaVRE, Cn, kModule, "Not enough memory available (etaVRE, etaXRE)");
    predict_common::allocateZeroed(w.etaXRE, nObs, kModule, "Not enough memory available (etaVRE, etaXRE)");
    predict_common::allocateZeroed(w.eta, Cn, kModule, "Not enough memory available (eta)");
  }
  void values(Work& w, int k, const double* b, int first, int nObs, int N, const int* ni,
              double* out) const {
    int anyZero = 0;
    // Widened first so that offsets such as i0 * p are computed in long long and cannot overflow
    // int on a large design.
    const long long i0 = first;
    // With p = 2, q = 1 and C = 3 an iteration has 5 parameters, so k = 4 starts at element 20.
    const double* theta = ThetaSample + k * (p + static_cast<long long>(q) * C);
    // b is null exactly when there are no random effects. With them the observations are counted
    // through the cluster sizes, so the N values of ni must sum to nObs; without them clusters
    // play no part and nObs is passed instead.
    if (b)
      util_cumlogit::prob_etas_etaREs_cumlogit2(
          &anyZero, out, w.etaX.data(), w.etaV.data(), w.etaXRE.data(), w.etaVRE.data(),
          w.eta.data(), w.offset.data(), theta, b, X + i0 * p, V + i0 * q, XRE + i0 * pRE,
          VRE + i0 * qRE, N, ni, C, p, q, pRE, qRE);
    else
      util_cumlogit::prob_etas_cumlogit2(&anyZero, out, w.etaX.data(), w.etaV.data(),
                                         w.eta.data(), w.offset.data(), theta, X + i0 * p,
                                         V + i0 * q, nObs, C, p, q);
  }
};

// The checks of both entries; returns the loop's settings.
predict_loop::Settings check(int nquant, int storeAll, int C, int n, int N, const int* ni,
                             int p, int q, int pRE, int qRE, int REdist, int withREmean,
                             const int* G_dim, int isVar, int niter, int skip, int by, int logw,
                             int onlyNonZero, int nwrite) {
  using argCheck::product;
  const argCheck::Entry e = argCheck::Entry::file(kModule);
  predict_loop::Settings s{kModule, 0,     N,      0,     niter, skip,        by,    nquant,
                           storeAll, REdist, withREmean, isVar, logw,  onlyNonZero, nwrite};
  // On a bad niter, skip or by the sizes are left alone and m and nRandom stay 0, so
  // checkSettings() reports that argument first.
  if (niter >= 1 && skip >= 0 && by >= 1 && by <= niter) {
    cumlogitSizes::check(e, C, n, N, p, q, pRE, qRE);
    const long long nF = p + product({q, C}), nR = pRE + product({qRE, C});
    // Has to precede the casts to int below. C + 1LL forms the sum in long long, so it cannot
    // overflow either.
    argCheck::lengthsFit(
        e, {{"the length p*n of X", product({p, n}), "p, n"},
            {"the length q*n of V", product({q, n}), "q, n"},
            {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
            {"the length qRE*n of VRE", product({qRE, n}), "qRE, n"},
            {"the number of random coefficients pRE + qRE*C", nR, "pRE, qRE, C"},
            {"the length niter*(p + q*C) of ThetaSample", product({niter, nF}), "niter"},
            {"the number (C + 1)*n of category probabilities", product({C + 1LL, n}), "C, n"},
            {"the length C*n of the linear predictors", product({C, n}), "C, n"}});
    argCheck::clusterSizes(e, ni, N, n, "ni");
    // For C = 2 and n = 100 this is 300, from which run() gets back n = 300 / 3.
    s.m = static_cast<int>(product({C + 1LL, n}));
    s.nRandom = static_cast<int>(nR);
  }
  predict_loop::checkSettings(s, G_dim, [&] {
    Host::printErr("qRE=%d,  pRE=%d,  C=%d,  nRandom=%d;   G_dim[0]=%d\n", qRE, pRE, C,
                   s.nRandom, G_dim[0]);
  });
  return s;
}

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
    // Checked before the model is built and before the loop sizes any storage from these values.
    const predict_loop::Settings s =
        check(*nquant, *storeAll, *C, *n, *N, ni, *p, *q, *pRE, *qRE, *REdist, *withREmean,
              G_dim, *isVar, *niter, *skip, *by, *logw, *onlyNonZero, *nwrite);
    const Cumlogit model{*C, *p, *q, *pRE, *qRE, X, V, XRE, VRE, ThetaSample, *C + 1};
    // prob needs niter*m values when storeAll is set or quantiles are wanted, otherwise m, as each
    // iteration then overwrites the last.
    predict_loop::run(s, prob, probMean, quantProb, G_dim, Gparams, REmeanSample, REvarSample,
                      *wPath, *indPath, model, ni);
  });
}

SEXP morvex_predict_cumlogit(SEXP args, SEXP threads) {
  return predict_call::summary(args, threads, [](const predict_call::Args& a, int nThreads,
                                                 SEXP& out) {
    // The number of quantiles is the length of quantProb, and storeAll is 0 because this entry has
    // no per-iteration array to fill.
    const predict_loop::Settings s =
        check(a.length("quantProb"), 0, a.i("C"), a.i("n"), a.i("N"), a.ip("ni"), a.i("p"),
              a.i("q"), a.i("pRE"), a.i("qRE"), a.i("REdist"), a.i("withREmean"), a.ip("G_dim"),
              a.i("isVar"), a.i("niter"), a.i("skip"), a.i("by"), a.i("logw"),
              a.i("onlyNonZero"), a.i("nwrite"));
    using argCheck::product;
    const int C = a.i("C"), n = a.i("n");
    // Here the array lengths can be compared with the sizes, which the raw pointers of the .C
    // entry do not allow. It follows check() so that the products use sizes already accepted.
    a.needs({{"X", product({a.i("p"), n})},
             {"V", product({a.i("q"), n})},
             {"XRE", product({a.i("pRE"), n})},
             {"VRE", product({a.i("qRE"), n})},
             {"ThetaSample", product({s.niter, a.i("p") + product({a.i("q"), C})})}});
    const Cumlogit model{a.i("C"),   a.i("p"),  a.i("q"),   a.i("pRE"),
                         a.i("qRE"), a.dp("X"), a.dp("V"),  a.dp("XRE"),
                         a.dp("VRE"), a.dp("ThetaSample"), a.i("C") + 1};
    predict_call::runBlocked(s, a, model, nThreads, out);
  });
}

}  // extern "C"
