/*
 * Plugs the Poisson expected-count routines into the shared prediction loop and offers the result
 * to R through .C and .Call. Each entry runs check() first, builds a Poisson over the caller's
 * arrays from the accepted sizes, and leaves the drawing of random effects, the averaging and the
 * quantiles to the loop. The loop comes back to the model through allocate() and values(), in that
 * order. Through .Call the observations are evaluated in blocks, possibly on several threads, so
 * whatever values() changes lives in Work or out.
 */
#include "entry/predict_poisson.h"

#include <vector>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/predict_call.h"
#include "entry/predict_common.h"
#include "entry/predict_loop.h"
#include "model/util_poisson.h"

namespace {

const char* const kModule = "predict_poisson";

// Expected counts of observations of the design (predict_loop.h).
struct Poisson {
  int p, pRE;
  // Borrowed arrays: offset has one value per observation, X and XRE have p and pRE adjacent
  // values per observation, and betaSample has p values per iteration.
  const double *offset, *X, *XRE, *betaSample;
  // 1 here, as an observation has a single expected count; a block therefore holds up to 1024
  // observations.
  int perObs;

  // One per thread, sized by allocate() for the largest block and reused for every iteration and
  // block.
  struct Work {
    std::vector<double> etaF, etaRE, eta;
  };
  void allocate(Work& w, int nObs) const {
    predict_common::allocateZeroed(w.etaF, nObs, kModule, "Not enough memory available (etaF)");
    predict_common::allocateZeroed(w.etaRE, nObs, kModule, "Not enough memory available (etaRE)");
    predict_common::allocateZeroed(w.eta, nObs, kModule, "Not enough memory available (eta)");
  }
  void values(Work& w, int k, const double* b, int first, int nObs, int N, const int* ni,
              double* out) const {
    const long long i0 = first;
    // The cast makes the product long long, since k*p may exceed int in a long chain. With p = 3,
    // iteration k = 2 starts at element 6.
    const double* beta = betaSample + k * static_cast<long long>(p);
    // Without random effects b is null, and XRE, etaF and etaRE are not used. With them nObs is
    // not passed on, so the N cluster sizes in ni have to add up to it; in a block they are the
    // parts of the clusters lying inside it.
    if (b)
      util_poisson::ecount_etas_etaREs_poisson(out, w.etaF.data(), w.etaRE.data(), w.eta.data(),
                                               offset + i0, beta, b, X + i0 * p,
                                               XRE + i0 * pRE, N, ni, p, pRE);
    else
      util_poisson::ecount_etas_poisson(out, w.eta.data(), offset + i0, beta, X + i0 * p, nObs,
                                        p);
  }
};

// The checks of both entries; returns the loop's settings.
predict_loop::Settings check(int nquant, int storeAll, int n, int N, const int* ni, int p,
                             int pRE, int REdist, int withREmean, const int* G_dim, int isVar,
                             int niter, int skip, int by, int logw, int onlyNonZero,
                             int nwrite) {
  using argCheck::product;
  const argCheck::Entry e = argCheck::Entry::file(kModule);
  predict_loop::Settings s{kModule, 0,     N,      0,     niter, skip,        by,    nquant,
                           storeAll, REdist, withREmean, isVar, logw,  onlyNonZero, nwrite};
  // The sizes are examined only when these three are valid; otherwise checkSettings() stops on the
  // bad one, and the zeros in m and nRandom are never used for a prediction.
  if (niter >= 1 && skip >= 0 && by >= 1 && by <= niter) {
    argCheck::atLeast(e, "the number of observations", n, 1, "n");
    argCheck::atLeast(e, "the number of clusters", N, 1, "N");
    argCheck::atLeast(e, "the number of rows of X", p, 0, "p");
    argCheck::atLeast(e, "the number of rows of XRE", pRE, 0, "pRE");
    // The products are checked as whole lengths, since p, n and niter can each be valid while
    // niter*p or p*n is too large.
    argCheck::lengthsFit(e, {{"the length p*n of X", product({p, n}), "p, n"},
                             {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
                             {"the length niter*p of betaSample", product({niter, p}),
                              "niter, p"}});
    // The loop and the model find a cluster's observations by adding up ni, so the sizes must
    // agree with n before anything is evaluated.
    argCheck::clusterSizes(e, ni, N, n, "ni");
    s.m = n;
    // One random effect per row of XRE: pRE = 2 and N = 10 make the loop draw 20 values per
    // iteration.
    s.nRandom = pRE;
  }
  predict_loop::checkSettings(s, G_dim, [&] {
    Host::printErr("pRE=%d,  nRandom=%d;   G_dim[0]=%d\n", pRE, s.nRandom, G_dim[0]);
  });
  return s;
}

}  // namespace

extern "C" {

void predict_poisson(double* ecount, double* ecountMean, double* quantProb, int* nquant,
                     int* storeAll, int* n, int* N, int* ni, double* offset, double* X, int* p,
                     double* XRE, int* pRE, int* REdist, int* withREmean, int* G_dim,
                     double* Gparams, double* betaSample, double* REmeanSample,
                     double* REvarSample, int* isVar, int* niter, char** wPath, char** indPath,
                     int* skip, int* by, int* logw, int* onlyNonZero, int* nwrite, int* err) {
  // Declared as drawing random numbers because the loop simulates effects for new clusters; the
  // outcome is reported through err.
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const predict_loop::Settings s =
        check(*nquant, *storeAll, *n, *N, ni, *p, *pRE, *REdist, *withREmean, G_dim, *isVar,
              *niter, *skip, *by, *logw, *onlyNonZero, *nwrite);
    const Poisson model{*p, *pRE, offset, X, XRE, betaSample, 1};
    predict_loop::run(s, ecount, ecountMean, quantProb, G_dim, Gparams, REmeanSample,
                      REvarSample, *wPath, *indPath, model, ni);
  });
}

SEXP morvex_predict_poisson(SEXP args, SEXP threads) {
  return predict_call::summary(args, threads, [](const predict_call::Args& a, int nThreads,
                                                 SEXP& out) {
    // storeAll is passed as 0 and nquant is taken from the length of quantProb, so an empty
    // quantProb gives the means alone.
    const predict_loop::Settings s =
        check(a.length("quantProb"), 0, a.i("n"), a.i("N"), a.ip("ni"), a.i("p"), a.i("pRE"),
              a.i("REdist"), a.i("withREmean"), a.ip("G_dim"), a.i("isVar"), a.i("niter"),
              a.i("skip"), a.i("by"), a.i("logw"), a.i("onlyNonZero"), a.i("nwrite"));
    using argCheck::product;
    const int n = a.i("n");
    // Uses s.niter and n after check() has accepted them: with niter = 1000 and p = 3, betaSample
    // needs 3000 values.
    a.needs({{"offset", n},
             {"X", product({a.i("p"), n})},
             {"XRE", product({a.i("pRE"), n})},
             {"betaSample", product({s.niter, a.i("p")})}});
    // The pointers lead into the arrays held by args, so the model must not be kept beyond this
    // call.
    const Poisson model{a.i("p"), a.i("pRE"), a.dp("offset"), a.dp("X"), a.dp("XRE"),
                        a.dp("betaSample"), 1};
    predict_call::runBlocked(s, a, model, nThreads, out);
  });
}

}  // extern "C"
