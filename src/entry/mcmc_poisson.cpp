#include "entry/mcmc_poisson.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/guardedExp.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/callArgs.h"
#include "entry/mcmc_call.h"
#include "core/threadPool.h"
#include "entry/mcmc_driver.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "entry/mcmc_terms.h"
#include "model/PredictorPoiss.h"
#include "model/gsplineCollapsed.h"
#include "model/interceptShiftPoiss.h"
#include "model/obsBlocks.h"
#include "model/RandomPoiss.h"
#include "model/designRows.h"
#include "model/ridgeShift.h"
#include "model/scaleMove.h"

namespace {

const char* const kModule = "mcmc_poisson";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Inputs;
using mcmc_settings::Moves;
using mcmc_settings::Random;
using mcmc_settings::Settings;

// Sizes, codes and counts are checked before anything is built: each of them
// indexes the caller's arrays or the model's own. Sizes are formed in a wide
// type.
void checkArguments(const Settings& s, const int* y, int n, int N, const int* ni,
                    const int* mean_ivarPrior, int iter) {
  using argCheck::product;
  const argCheck::Entry& e = kEntry;
  const int p = s.fixed.p, pRE = s.random.design.p;
  mcmc_output::checkREdist(s.random.dist, kModule);
  argCheck::atLeast(e, "the number of observations", n, 0, "n");
  argCheck::atLeast(e, "the number of clusters", N, 0, "N");
  argCheck::atLeast(e, "the number of rows of X", p, 0, "p");
  argCheck::atLeast(e, "the number of rows of XRE", pRE, 0, "pRE");

  // Lengths of the caller's arrays and of the model's own.
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({p, n}), "p, n"},
          {"the length 2 p of priorTheta", product({2, p}), "p"},
          {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
          {"the length pRE*N of ThetaRE", product({pRE, N}), "pRE, N"},
          {"the length of REMeanInvVar (means and packed inverse variance)",
           pRE + argCheck::packedLength(pRE), "pRE"},
          {"the work space 2 pRE^2 of the inverse-variance update", product({2, pRE, pRE}),
           "pRE"},
          {"the number N + 1 of acceptance counters", N + 1LL, "N"}});

  argCheck::clusterSizes(e, ni, N, n, "ni");
  // A negative count has no log(y!) (and would make the host warn).
  argCheck::require(e, argCheck::firstOutside(y, n, 0, INT_MAX) < 0,
                    "Counts y must be non-negative", nullptr);
  argCheck::require(e, !s.random.normal() || pRE > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates", "pRE");
  mcmc_output::checkREPriorCodes(s.random.dist, pRE, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
}

// Where the two moves apply: under one G-spline random effect.
bool movesApply(const Settings& s) {
  return s.random.gspline() && s.random.design.nTheta == 1;
}

// The decoder of both entry forms: the caller's inputs, checked, into named
// settings. store: [0] fitted values, [1] b at every stored iteration; under
// G-spline random effects [2] allocations and [3] log-weights at every stored
// iteration. The moves are taken where they apply and ignored elsewhere (the
// scale move also under normal random effects).
Settings decode(const Inputs& in) {
  Settings s;
  s.run = mcmc_output::runSettings(in.nsimul, in.store, &in.writeAll, &in.prec);
  s.iter = in.iter;
  s.threads = mcmc_settings::decodeThreads(in.threads);
  s.iterOut = in.iterOut;
  Random& r = s.random;
  r.dist = in.REdist;
  r.hierCenter = in.hierCenter != 0;
  s.fixed.p = in.p;
  r.design.p = in.pRE;
  checkArguments(s, in.y, in.n, in.N, in.ni, in.mean_ivarPrior, in.iter);
  s.data = {in.n, in.y, 1, in.offset};
  s.fixed.X = in.X;
  s.fixed.Theta = in.ThetaF;
  s.fixed.nTheta = in.p;
  r.design.X = in.XRE;
  r.design.Theta = in.ThetaRE;
  r.design.nTheta = in.pRE;
  r.N = in.N;
  r.ni = in.ni;
  r.meanInvVar = in.REMeanInvVar;
  s.priors = {in.priorTheta, in.mean_ivarPrior[0], in.mean_ivarPrior[1], in.REMeanPrior,
              in.REInvVarPrior};
  if (r.gspline()) {
    mcmc_gsplineRE::checkArguments(kModule, in.pRE, in.pRE, in.N, in.dimPar[0],
                                   in.mean_ivarPrior[1], in.REInvVarPrior);
    s.gspline.adjusted = mcmc_gsplineRE::poissonAdjusted(kModule, in.pRE, r.hierCenter, in.p);
    mcmc_gsplineRE::decodeArrays(s.gspline, in.store, in.dimPar, in.typePar, in.sigmaKnots,
                                 in.lambdaPriorPar, in.identPar, in.lambdaA, in.alloc);
    s.gspline.abscis = in.abscis;
  }
  if (movesApply(s)) s.moves = in.moves;
  s.moves.ridge = r.normal() && in.moves.ridge;
  s.moves.split = s.moves.ridge && in.moves.split;
  if (r.normal()) s.moves.scaleMove = in.moves.scaleMove;
  return s;
}

// The moves of the .C form: under one G-spline random effect, whose
// log-weights are written at every stored iteration whatever store[3] says,
// the bits of store[3]: 1 the intercept shift, 2 the move of the G-spline
// scale. Under normal random effects store[2] and store[3] are idle.
Moves storeMoves(const Settings& s, const int* store) {
  if (!movesApply(s)) return Moves();
  argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 scale move)", store[3],
                    0, 3, "store[4]");
  return Moves{(store[3] & 1) != 0, false, (store[3] & 2) != 0};
}

// The Poisson family: expected counts as fitted values, each block updated
// with the caller's offset plus the other block's eta, and the model's
// log-likelihood stored (modelLogLik). Its location directions with a flat
// likelihood are the fixed effects of cluster-level columns (the intercept
// among them) against the random effects: under normal random effects the
// ridge move draws along them; under one G-spline random effect, where the
// allocations block the intercept, the intercept shift and the move of the
// G-spline scale.
struct FamilyPoisson {
  static const char* module() { return kModule; }
  static const char* fittedFile() { return "/expectcount.sim"; }

  MatrixRect<int> y;
  MatrixRect<double> offset;     // the caller's offsets
  MatrixRect<double> offsetTot;  // offset of the block being updated
  MatrixRect<double> logYfact;   // log(y_i!)
  MatrixRect<double> mu, muProp;
  PredictorPoiss fixed;
  RandomPoiss random;
  std::unique_ptr<ThreadPool> pool;  // s.threads, for the passes of both blocks
  mutable std::vector<double> llBlocks;  // modelLogLik() per block of observations
  InterceptShiftPoiss shift;  // moves.shift
  RidgeShift ridge;           // moves.ridge: the fixed effects against the random effects
  ScaleMove scale;            // moves.scaleMove under normal random effects
  MatrixRect<double> etaSaved;  // the clusters' predictor while the scale move tries a proposal
  // Further terms: their predictors join `offset` (then the caller's offset
  // plus the terms' sum, the caller's kept in offset0); tOffset, tMu, tMuProp
  // and the terms' log(y!) are the term order's work.
  mcmc_terms::Terms<RandomPoiss> terms;
  MatrixRect<double> offset0, tOffset, tMu, tMuProp, tMuAlt;
  std::vector<MatrixRect<double>> tLogYfact;

  void build(const Settings& s) {
    const Random& r = s.random;
    const int n = s.data.n;
    const int columnMajor = 0;
    y = MatrixRect<int>(1, n, s.data.y, columnMajor);
    logYfact = MatrixRect<double>(1, n);
    logFactorials();
    offset = MatrixRect<double>(1, n, s.data.offset, columnMajor);
    offsetTot = offset;
    mu = MatrixRect<double>(1, n);
    muProp = MatrixRect<double>(1, n);
    fixed = PredictorPoiss(s.fixed.p, n, s.fixed.Theta, s.priors.fixed, s.fixed.X);
    random = RandomPoiss({r.design.p, r.design.X},
                         {r.N, r.ni, r.design.Theta, r.meanInvVar, r.dist}, s.priors.random());
    // Data of one block have no passes to split: no threads are started.
    pool.reset(new ThreadPool(n > ObsBlocks::kSize ? s.threads : 1));
    fixed.usePool(pool.get());
    random.usePool(pool.get());
    llBlocks.assign(ObsBlocks::count(n), 0.0);
    buildTerms(s);
  }

  void buildTerms(const Settings& s) {
    const int n = s.data.n;
    int maxni = 0;
    terms.build(s.terms, n, s.data.y,
                [&](const mcmc_settings::Term& t, const TermIndex& ix, const double* X) {
                  RandomPoiss R({t.design.p, X},
                                {t.N, ix.ni(), t.design.Theta, t.meanInvVar, NormalRE::Normal},
                                t.priors.random());
                  maxni = std::max(maxni, R._maxni);
                  tLogYfact.emplace_back(1, n);
                  ix.gather(tLogYfact.back().aP(), logYfact.aP(), 1);
                  return R;
                });
    if (!terms.any()) return;
    // Large data: the terms' steps on the threads too, whose proposals need
    // room for every observation.
    for (RandomPoiss& R : terms.re) R.usePool(pool.get());
    if (clusterSteps::phased(n, pool.get())) maxni = n;
    offset0 = offset;
    formTermsOffset();
    tOffset = MatrixRect<double>(1, n);
    tMu = MatrixRect<double>(1, n);
    tMuProp = MatrixRect<double>(1, maxni);
    tMuAlt = MatrixRect<double>(1, n);
  }

  // offset = the caller's offset + the terms' predictors.
  void formTermsOffset() {
    Vek_BLAS_LAPACK::c_aPlusb(offset.aP(), offset0.aP(), terms.ext.aP(), offset.length());
  }

  // Each further term given the fixed block, the clusters' effects, the
  // other terms and the caller's offset, in the term's order.
  void updateTerms(double* ll, const Settings& s) {
    terms.sweep(
        [&](int t) {
          const int* perm = terms.idx[t].perm();
          const double *o0 = offset0.aP(), *eF = fixed._eta.aP(), *eR = random._eta.aP(),
                       *o = terms.other.aP();
          double* out = tOffset.aP();
          ObsBlocks::forBlocks(pool.get(), s.data.n, [&](int start, int len) {
            for (int j = start; j < start + len; j++) {
              const int i = perm[j];
              out[j] = o0[i] + eF[i] + eR[i] + o[i];
            }
          });
          terms.idx[t].gather(tMu.aP(), mu.aP(), 1);
        },
        [&](int t) {
          RandomPoiss& R = terms.re[t];
          R.sweep(s.terms[t].hierCenter, [&] {
            R.updateRE1(terms.accept[t].aP(), ll,
                        {tMu.aP(), tMuProp.aP(), tOffset.aP(), terms.y[t].aP(), tLogYfact[t].aP()});
          });
          // the form of RandomPoiss::ll_poisson, as the term's update gives *ll
          // an accepted ObsScaleShift moves the fixed intercept
          if (s.moves.ridge && terms.scaleMove(t, &tMu, &tMuAlt, ll, [&](const double* eta, double* out) {
              const double* o = tOffset.aP();
              const double* lyf = tLogYfact[t].aP();
              const int* yy = terms.y[t].aP();
              // over blocks on the pool for large data, as the sums of the passes
              return ObsBlocks::sumBlocks(pool.get(), s.data.n, llBlocks.data(),
                                          [&](int start, int len) {
                double sum = 0.0;
                for (int j = start; j < start + len; j++) {
                  out[j] = guardedExp(eta[j] + o[j]);
                  sum += eta[j] * yy[j] - out[j] - lyf[j];
                }
                return sum;
              });
            }, &fixed, tOffset.aP()))
            formFixedEta();
          terms.idx[t].scatter(mu.aP(), tMu.aP(), 1);
        });
    // The moves between the terms and against the fixed effects leave the
    // likelihood and mu as they are; the predictors afresh.
    if (s.moves.ridge && terms.moves(&fixed, &random)) {
      formFixedEta();
      random.formEta();
      for (RandomPoiss& R : terms.re) R.formEta();
      terms.sum(terms.ext.aP(), -1);
    }
    formTermsOffset();
  }

  // The fixed predictor from the coefficients, as a continued chain forms it.
  void formFixedEta() {
    std::copy(fixed._Theta.aP(), fixed._Theta.aP() + fixed._nTheta, fixed._ThetaWork.aP());
    fixed.change_Theta(fixed._ThetaWork.aP());
  }

  void buildMoves(const Settings& s) {
    if (s.moves.shift) shift = InterceptShiftPoiss(fixed, random, s.random.hierCenter);
    if (s.moves.ridge)
      ridge = RidgeShift(s.fixed.X, s.fixed.p, 0, s.random.design.X, s.random.design.p, 0,
                         s.data.n, s.random.N, s.random.ni);
    if (s.moves.ridge && terms.any()) {
      terms.buildMoves(s, 0, &random, 0);
      terms.buildScaleMoves(true, s.fixed.nTheta > 0 ? rowOfOnes(s.fixed.X, s.fixed.p, s.data.n) : -1);
    }
    if (s.moves.scaleMove && s.random.normal()) {
      scale = ScaleMove(random, false);
      etaSaved = random._eta;
    } else if (s.moves.scaleMove && random._prior_for_REInvVar != 2 &&
               random._prior_for_REInvVar != 3) {
      errorR("Error in mcmc_poisson: the move of the G-spline scale needs a uniform-SD or gamma "
             "prior of the inverse variance.");
    }
  }

  // Without random effects the model has none: any random-effect values
  // given stay out of the likelihood, as they stay out of the updates. The
  // fixed part is evaluated first, and also without coefficients when it is
  // the only part, so that ll and mu are always set.
  void initialLogLik(double* ll, const Settings& s) {
    static const int order2 = 2;
    if (s.fixed.nTheta > 0 || !s.random.any()) {
      fixed.ll_poisson(ll, mu.aP(), fixedOffset(s), y.aP(), logYfact.aP(), order2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
    }
    if (s.random.any()) {
      random.ll_poisson(ll, mu.aP(), formOffset(fixed._eta), y.aP(), logYfact.aP(), order2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
    }
  }

  void updateFixed(int* accept, double* ll, const Settings& s) {
    fixed.update1(accept, ll, &mu, &muProp, fixedOffset(s), y.aP(), logYfact.aP());
  }
  // The clusters' step given the fixed predictor.
  RandomPoiss::Obs clusterObs() {
    return {mu.aP(), muProp.aP(), formOffset(fixed._eta), y.aP(), logYfact.aP()};
  }
  void updateRE1(int* accept, double* ll) { random.updateRE1(accept, ll, clusterObs()); }
  void updateRE2(int* accept, double* ll, mcmc_gsplineRE::Run& G) {
    random.updateRE2(accept, ll, clusterObs(), G.gspline(), G.alloc());
  }

  // The scale move, then the ridge move: that one leaves the likelihood and
  // mu as they are; the next updates evaluate the likelihood afresh, so only
  // the predictors follow the coefficients, formed from them as a continued
  // chain forms them.
  void movesNormal(double* ll, const Settings& s) {
    if (s.moves.scaleMove) scaleStep(ll);
    if (!s.moves.ridge || !ridge.update(&fixed, &random)) return;
    formFixedEta();
    random.formEta();
  }
  void movesCollapsed(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.shift)
      shift.update(ll, &fixed, &random, mu.aP(), offsetTot.aP(), offset.aP(), y.aP(),
                   logYfact.aP(), *G.uni());
    if (s.moves.shift && s.gspline.codes.locationMove)
      shift.update(ll, &fixed, &random, mu.aP(), offsetTot.aP(), offset.aP(), y.aP(),
                   logYfact.aP(), *G.uni(), G.uni());
    if (s.moves.scaleMove) gsplineCollapsed::drawScale(G.uni(), &random);
  }
  void movesAfterHyper(double*, mcmc_gsplineRE::Run&, const Settings&) {}

  double storedLogLik(double, const Settings& s) const { return modelLogLik(s); }
  const MatrixRect<double>& fitted() const { return mu; }

 private:
  // The scale move of the clusters' effects: their predictor and the means at
  // the proposal formed from the effects, the current ones set aside.
  void scaleStep(double* ll) {
    const double* off = formOffset(fixed._eta);
    scale.update(
        &random, ll,
        [&](double* llProp) {
          etaSaved.swap(random._eta);
          static const int order0 = 0;
          random.ll_poisson(llProp, muProp.aP(), off, y.aP(), logYfact.aP(), order0);
        },
        [&](bool accepted) {
          if (accepted)
            mu.swap(muProp);
          else
            etaSaved.swap(random._eta);
        });
  }

  // log(y_i!), for the counts checked to be non-negative.
  void logFactorials() {
    const int n = y.length();
    const int* yy = y.aP();
    double* lyf = logYfact.aP();
    for (int i = 0; i < n; i++) lyf[i] = Rf_lgamma1p(yy[i]);
  }

  // offsetTot = the caller's offset + the other block's linear predictor.
  const double* formOffset(const MatrixRect<double>& otherEta) {
    ObsBlocks::forBlocks(pool.get(), offset.length(), [&](int i, int len) {
      Vek_BLAS_LAPACK::c_aPlusb(offsetTot.aP() + i, offset.aP() + i, otherEta.aP() + i, len);
    });
    return offsetTot.aP();
  }
  const double* fixedOffset(const Settings& s) {
    return s.random.any() ? formOffset(random._eta) : offset.aP();
  }

  // The log-likelihood of the model, sum of log Poisson probabilities at mu.
  // The running value of the updates leaves out y_i times the offset of the
  // block last updated, which for normal random effects holds the
  // fixed-effects predictor and so changes from iteration to iteration.
  double modelLogLik(const Settings& s) const {
    const int n = y.length();
    const int* yy = y.aP();
    const double* off = offset.aP();
    const double* etaF = fixed._eta.aP();
    const double* etaR = s.random.any() ? random._eta.aP() : nullptr;
    const double* m = mu.aP();
    const double* lyf = logYfact.aP();
    // Summed block by block over large data (ObsBlocks).
    return ObsBlocks::sumBlocks(pool.get(), n, llBlocks.data(), [&](int start, int len) {
      double ll = 0.0;
      for (int i = start; i < start + len; i++) {
        const double logMu = off[i] + etaF[i] + (etaR ? etaR[i] : 0.0);
        ll += (yy[i] > 0 ? yy[i] * logMu : 0.0) - m[i] - lyf[i];
      }
      return ll;
    });
  }
};

}  // namespace

extern "C" {

void print_iter_infoP(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  mcmc_output::printProgress(flag, backs, iter, nwrite, lastIter);
}

void mcmc_poisson(char** dirP, int* y, double* offset, int* n, int* N, int* ni,
                  double* X, int* p, double* ThetaF, double* priorTheta,
                  double* XRE, int* pRE, double* ThetaRE, int* REdist, int* hierCenter,
                  double* REMeanInvVar, int* mean_ivarPrior, double* REMeanPrior,
                  double* REInvVarPrior, double* lambdaA, int* dimPar, int* typePar,
                  double* sigmaKnots, double* lambdaPriorPar, int* identPar, double* auxPar,
                  int* alloc, int* iter,
                  int* nsimul, int* store, int* writeAll, int* prec, int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Inputs in;
    in.n = *n; in.N = *N; in.p = *p; in.pRE = *pRE; in.REdist = *REdist;
    in.hierCenter = *hierCenter; in.writeAll = *writeAll; in.prec = *prec; in.iter = *iter;
    in.y = y; in.ni = ni; in.mean_ivarPrior = mean_ivarPrior; in.dimPar = dimPar;
    in.typePar = typePar; in.identPar = identPar; in.nsimul = nsimul; in.store = store;
    in.offset = offset; in.X = X; in.priorTheta = priorTheta; in.XRE = XRE;
    in.REMeanPrior = REMeanPrior; in.REInvVarPrior = REInvVarPrior;
    in.sigmaKnots = sigmaKnots; in.lambdaPriorPar = lambdaPriorPar;
    in.ThetaF = ThetaF; in.ThetaRE = ThetaRE; in.REMeanInvVar = REMeanInvVar;
    in.lambdaA = lambdaA; in.alloc = alloc; in.iterOut = iter;
    in.threads = auxPar[0];
    Settings s = decode(in);
    s.moves = storeMoves(s, store);
    mcmc_driver::run<FamilyPoisson>(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

SEXP morvex_mcmc_poisson(SEXP args) {
  return mcmc_call::run(args, kEntry, [](const callArgs::Args& a, SEXP out,
                                         mcmc_output::Ending* ending) {
    Inputs in = mcmc_call::commonInputs(a, out);
    a.needs({{"offset", in.n}});
    in.offset = a.dp("offset");
    in.moves.shift = a.flag("shift");
    in.moves.scaleMove = a.flag("scale_move");
    in.moves.ridge = a.flag("ridge");
    // optional: lists written before the split move leave it out
    in.moves.split = a.has("split") && a.flag("split");
    if (a.has("threads")) in.threads = a.i("threads");
    const std::string dir = a.str("dirP");
    a.noneUnread();
    Settings s = decode(in);
    mcmc_call::needs(a, s);
    mcmc_call::decodeTerms(a, out, s);
    mcmc_driver::run<FamilyPoisson>(dir, s, ending);
  });
}

}  // extern "C"
