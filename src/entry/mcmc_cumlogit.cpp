#include "entry/mcmc_cumlogit.h"

#include <R.h>
#include <Rmath.h>

#include <memory>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "core/threadPool.h"
#include "entry/cumlogitSizes.h"
#include "entry/mcmc_driver.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/gsplineCollapsed.h"
#include "model/ll_cumlogit.h"
#include "model/interweaveSD.h"
#include "model/obsBlocks.h"
#include "model/thresholdShift.h"

namespace {

const char* const kModule = "mcmc_cumlogit";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Random;
using mcmc_settings::Settings;

// Sizes, codes and responses are checked before anything is built: each of
// them indexes the caller's arrays or the model's own. Sizes are formed in a
// wide type; the coefficient counts are set in s.
void checkArguments(Settings& s, const int* y, int C, int n, int N, const int* ni, int p, int q,
                    int pRE, int qRE, const int* mean_ivarPrior, int iter) {
  using argCheck::product;
  const argCheck::Entry& e = kEntry;
  mcmc_output::checkREdist(s.random.dist, kModule);
  cumlogitSizes::check(e, C, n, N, p, q, pRE, qRE);

  // Lengths of the caller's arrays and of the model's own.
  const long long nF = p + product({q, C}), nR = pRE + product({qRE, C});
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({p, n}), "p, n"},
          {"the length q*n of V", product({q, n}), "q, n"},
          {"the number of fixed coefficients p + q*C", nF, "p, q, C"},
          {"the length 2 (p + q*C) of priorTheta", product({2, nF}), "p, q, C"},
          {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
          {"the length qRE*n of VRE", product({qRE, n}), "qRE, n"},
          {"the number of random coefficients pRE + qRE*C", nR, "pRE, qRE, C"},
          {"the length (pRE + qRE*C)*N of ThetaRE", product({nR, N}), "pRE, qRE, C, N"},
          {"the length of REMeanInvVar (means and packed inverse variance)",
           nR + argCheck::packedLength(nR), "pRE, qRE, C"},
          {"the work space 2 (pRE + qRE*C)^2 of the inverse-variance update",
           product({2, nR, nR}), "pRE, qRE, C"},
          {"the number (C + 1)*n of category probabilities", product({C + 1LL, n}), "C, n"},
          {"the work space 5 C of the likelihood", product({5, C}), "C"},
          {"the number N + 1 of acceptance counters", N + 1LL, "N"}});
  s.fixed.nTheta = static_cast<int>(nF);
  s.random.design.nTheta = static_cast<int>(nR);

  argCheck::clusterSizes(e, ni, N, n, "ni");
  argCheck::elementsInRange(e, "responses", y, n, 0, {C, "C"}, "y");
  argCheck::require(e, s.fixed.nTheta + s.random.design.nTheta > 0,
                    "The model has no coefficients", "p, q, pRE, qRE");
  argCheck::require(e, !s.random.normal() || s.random.design.nTheta > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates",
                    "pRE, qRE");
  mcmc_output::checkREPriorCodes(s.random.dist, s.random.design.nTheta, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
}

// With G-spline random effects: one or two of them (qRE counted once without
// hierarchical centring), and the sources of the adjusted intercepts.
void checkGspline(Settings& s, int pRE, int qRE, const int* pRE4C, const int* qRE4C,
                  const int* interceptIndP, const int* interceptIndQ, const int* dimPar,
                  const int* mean_ivarPrior, const double* REInvVarPrior) {
  const int nThetaRE = s.random.design.nTheta;
  const int nRandom = s.random.hierCenter ? nThetaRE : pRE + qRE;
  mcmc_gsplineRE::checkArguments(kModule, nRandom, nThetaRE, s.random.N, dimPar[0],
                                 mean_ivarPrior[1], REInvVarPrior);
  s.gspline.adjusted =
      mcmc_gsplineRE::cumlogitAdjusted(kModule, nRandom, s.random.hierCenter, s.data.C,
                                       s.fixed.nTheta, *pRE4C, *qRE4C, interceptIndP,
                                       interceptIndQ);
}

// The decoder of the entry: the caller's arrays, checked, into named settings.
// store: [0] fitted values, [1] b at every stored iteration; under normal
// random effects [2] the threshold shift and [3] the interweaving step; under
// G-spline random effects [2] allocations and [3] log-weights at every stored
// iteration, and under one G-spline random effect the moves in the bits of
// [3]: 1 the threshold shift, 2 the interweaving step.
Settings decode(const int* y, const int* C, const int* n, const int* N, const int* ni,
                const double* X, const double* V, const int* p, const int* q, double* ThetaF,
                const double* priorTheta, const double* XRE, const double* VRE, const int* pRE,
                const int* qRE, const int* pRE4C, const int* qRE4C, const int* interceptIndP,
                const int* interceptIndQ, double* ThetaRE, const int* REdist,
                const int* hierCenter, double* REMeanInvVar, const int* mean_ivarPrior,
                const double* REMeanPrior, const double* REInvVarPrior, double* lambdaA,
                const int* dimPar, const int* typePar, const double* sigmaKnots,
                const double* lambdaPriorPar, const int* identPar, const double* auxPar,
                int* alloc, int* iter, const int* nsimul, const int* store, const int* writeAll, const int* prec) {
  Settings s;
  s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
  s.iter = *iter;
  s.threads = mcmc_settings::decodeThreads(auxPar);
  s.iterOut = iter;
  s.random.dist = *REdist;
  s.random.hierCenter = *hierCenter != 0;
  checkArguments(s, y, *C, *n, *N, ni, *p, *q, *pRE, *qRE, mean_ivarPrior, *iter);
  s.data = {*n, y, *C, nullptr};
  s.fixed.p = *p;
  s.fixed.q = *q;
  s.fixed.X = X;
  s.fixed.V = V;
  s.fixed.Theta = ThetaF;
  Random& r = s.random;
  r.design.p = *pRE;
  r.design.q = *qRE;
  r.design.X = XRE;
  r.design.V = VRE;
  r.design.Theta = ThetaRE;
  r.N = *N;
  r.ni = ni;
  r.meanInvVar = REMeanInvVar;
  s.priors = {priorTheta, mean_ivarPrior[0], mean_ivarPrior[1], REMeanPrior, REInvVarPrior};
  if (r.gspline()) {
    checkGspline(s, *pRE, *qRE, pRE4C, qRE4C, interceptIndP, interceptIndQ, dimPar,
                 mean_ivarPrior, REInvVarPrior);
    if (r.design.nTheta == 1) {
      argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 interweaving)",
                        store[3], 0, 3, "store[4]");
      s.moves.shift = (store[3] & 1) != 0;
      s.moves.interweave = (store[3] & 2) != 0;
    }
    mcmc_gsplineRE::decodeArrays(s.gspline, store, dimPar, typePar, sigmaKnots, lambdaPriorPar,
                                 identPar, lambdaA, alloc);
  }
  if (r.normal()) {
    s.moves.shift = store[2] != 0;
    s.moves.interweave = store[3] != 0;
  }
  return s;
}

// The cumulative-logit family: category probabilities as fitted values, each
// block updated with the other block's eta as its offset, the running
// log-likelihood stored. Its moves follow from the thresholds: every
// threshold against every random intercept is a direction in which the
// likelihood is flat (the threshold shift), and a single random intercept's
// spread is sampled better non-centred (the interweaving step), under normal
// and under one G-spline random effect alike.
struct FamilyCumlogit {
  static const char* module() { return kModule; }
  static const char* fittedFile() { return "/probability.sim"; }

  MatrixRect<int> y;
  MatrixRect<double> prob, probProp;
  PredictorCL fixed;
  RandomCL random;
  std::unique_ptr<ThreadPool> pool;  // s.threads, for the passes of both blocks
  ThresholdShift shift;     // moves.shift, moves.interweave
  InterweaveSD interweave;  // moves.interweave
  int acceptSD = 0;

  void build(const Settings& s) {
    const Random& r = s.random;
    const int n = s.data.n, C = s.data.C;
    const int priorCodes[2] = {s.priors.meanCode, s.priors.invVarCode};
    y = MatrixRect<int>(1, n, s.data.y, 0);
    prob = MatrixRect<double>(C + 1, n);
    probProp = MatrixRect<double>(C + 1, n);
    fixed = PredictorCL(s.fixed.p, s.fixed.q, n, C, s.fixed.Theta, s.priors.fixed, s.fixed.X,
                        s.fixed.V);
    random = RandomCL(r.design.p, r.design.q, r.N, r.ni, C, r.design.Theta, r.meanInvVar, r.dist,
                      priorCodes, s.priors.mean, s.priors.invVar, r.design.X, r.design.V);
    // Data of one block have no passes to split: no threads are started.
    pool.reset(new ThreadPool(n > ObsBlocks::kSize ? s.threads : 1));
    fixed.usePool(pool.get());
    random.usePool(pool.get());
  }

  void buildMoves(const Settings& s) {
    if (s.moves.shift || s.moves.interweave)
      shift = ThresholdShift(fixed, random, s.random.hierCenter);
    if (s.moves.interweave) interweave = InterweaveSD(random, shift.interceptIndex());
  }

  void initialLogLik(double* ll, const Settings& s) {
    int anyZero = 0;
    if (s.fixed.nTheta > 0) {
      fixed.ll_cumlogit2(ll, prob.aP(), &anyZero, random._eta.aP(), y.aP(), 1, 2,
                         ll_cumlogitFS2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
    }
    if (s.random.design.nTheta > 0) {
      random.ll_cumlogit2(ll, prob.aP(), &anyZero, fixed._eta.aP(), y.aP(), 1, 2,
                          ll_cumlogitFS2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
    }
  }

  void updateFixed(int* accept, double* ll, const Settings&) {
    fixed.update1(accept, ll, &prob, &probProp, &random._eta, &y);
  }
  void updateRE1(int* accept, double* ll) {
    random.updateRE1(accept, ll, &prob, &probProp, &fixed._eta, &y);
  }
  void updateRE2(int* accept, double* ll, mcmc_gsplineRE::Run& G) {
    random.updateRE2(accept, ll, &prob, &probProp, G.gspline(), &fixed._eta, &y, G.alloc());
  }

  void movesNormal(double* ll, const Settings& s) {
    if (s.moves.interweave) interweave.update(&acceptSD, ll, &fixed, &random, &prob, &probProp, &y);
    if (s.moves.shift) shift.update(ll, &fixed, &random, &prob, &y);
  }
  // The shift and the centred half of the interweaving step.
  void movesCollapsed(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.shift) shift.update(ll, &fixed, &random, &prob, &y, G.uni());
    if (s.moves.interweave) gsplineCollapsed::drawScale(G.uni(), &random);
  }
  void movesAfterHyper(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.interweave)
      interweave.update(&acceptSD, ll, &fixed, &random, &prob, &probProp, &y, G.uni());
  }

  double storedLogLik(double ll, const Settings&) const { return ll; }
  const MatrixRect<double>& fitted() const { return prob; }
};

}  // namespace

extern "C" {

void print_iter_infoC(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  mcmc_output::printProgress(flag, backs, iter, nwrite, lastIter);
}

void mcmc_cumlogit(char** dirP, int* y, int* C, int* n, int* N, int* ni,
                   double* X, double* V, int* p, int* q,
                   double* ThetaF, double* priorTheta,
                   double* XRE, double* VRE, int* pRE, int* qRE,
                   int* pRE4C, int* qRE4C, int* interceptIndP, int* interceptIndQ,
                   double* ThetaRE, int* REdist, int* hierCenter, double* REMeanInvVar,
                   int* mean_ivarPrior, double* REMeanPrior, double* REInvVarPrior,
                   double* lambdaA, int* dimPar, int* typePar, double* sigmaKnots,
                   double* lambdaPriorPar, int* identPar, double* auxPar, int* alloc,
                   int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                   int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    const Settings s = decode(y, C, n, N, ni, X, V, p, q, ThetaF, priorTheta, XRE, VRE, pRE, qRE,
                        pRE4C, qRE4C, interceptIndP, interceptIndQ, ThetaRE, REdist, hierCenter,
                        REMeanInvVar, mean_ivarPrior, REMeanPrior, REInvVarPrior, lambdaA,
                        dimPar, typePar, sigmaKnots, lambdaPriorPar, identPar, auxPar, alloc,
                        iter, nsimul, store, writeAll, prec);
    mcmc_driver::run<FamilyCumlogit>(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
