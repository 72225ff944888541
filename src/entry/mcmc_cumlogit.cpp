#include "entry/mcmc_cumlogit.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/callArgs.h"
#include "core/threadPool.h"
#include "entry/cumlogitSizes.h"
#include "entry/mcmc_call.h"
#include "entry/mcmc_driver.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "entry/mcmc_terms.h"
#include "model/PredictorCL.h"
#include "model/designRows.h"
#include "model/RandomCL.h"
#include "model/gsplineCollapsed.h"
#include "model/ll_cumlogit.h"
#include "model/scaleMove.h"
#include "model/ridgeShift.h"
#include "model/obsBlocks.h"
#include "model/thresholdShift.h"

namespace {

const char* const kModule = "mcmc_cumlogit";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Inputs;
using mcmc_settings::Moves;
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

// Where the two moves apply: under normal random effects and under one
// G-spline random effect.
bool movesApply(const Settings& s) {
  return s.random.normal() || (s.random.gspline() && s.random.design.nTheta == 1);
}

// The decoder of both entry forms: the caller's inputs, checked, into named
// settings. store: [0] fitted values, [1] b at every stored iteration; under
// G-spline random effects [2] allocations and [3] log-weights at every stored
// iteration. The moves are taken where they apply and ignored elsewhere.
Settings decode(const Inputs& in) {
  Settings s;
  s.run = mcmc_output::runSettings(in.nsimul, in.store, &in.writeAll, &in.prec);
  s.iter = in.iter;
  s.threads = mcmc_settings::decodeThreads(in.threads);
  s.iterOut = in.iterOut;
  s.random.dist = in.REdist;
  s.random.hierCenter = in.hierCenter != 0;
  checkArguments(s, in.y, in.C, in.n, in.N, in.ni, in.p, in.q, in.pRE, in.qRE,
                 in.mean_ivarPrior, in.iter);
  s.data = {in.n, in.y, in.C, nullptr};
  s.fixed.p = in.p;
  s.fixed.q = in.q;
  s.fixed.X = in.X;
  s.fixed.V = in.V;
  s.fixed.Theta = in.ThetaF;
  Random& r = s.random;
  r.design.p = in.pRE;
  r.design.q = in.qRE;
  r.design.X = in.XRE;
  r.design.V = in.VRE;
  r.design.Theta = in.ThetaRE;
  r.N = in.N;
  r.ni = in.ni;
  r.meanInvVar = in.REMeanInvVar;
  s.priors = {in.priorTheta, in.mean_ivarPrior[0], in.mean_ivarPrior[1], in.REMeanPrior,
              in.REInvVarPrior};
  if (r.gspline()) {
    checkGspline(s, in.pRE, in.qRE, &in.pRE4C, &in.qRE4C, in.interceptIndP, in.interceptIndQ,
                 in.dimPar, in.mean_ivarPrior, in.REInvVarPrior);
    mcmc_gsplineRE::decodeArrays(s.gspline, in.store, in.dimPar, in.typePar, in.sigmaKnots,
                                 in.lambdaPriorPar, in.identPar, in.lambdaA, in.alloc);
    s.gspline.abscis = in.abscis;
  }
  if (movesApply(s)) s.moves = in.moves;
  s.moves.ridge = r.normal() && in.moves.ridge;
  s.moves.split = s.moves.ridge && in.moves.split;
  return s;
}

// The moves of the .C form: under normal random effects store[2] the
// threshold shift and store[3] the interweaving step; under one G-spline
// random effect, whose log-weights are written at every stored iteration
// whatever store[3] says, the bits of store[3]: 1 the threshold shift, 2 the
// interweaving step.
Moves storeMoves(const Settings& s, const int* store) {
  if (s.random.normal()) return Moves{store[2] != 0, store[3] != 0, false};
  if (!movesApply(s)) return Moves();
  argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 interweaving)",
                    store[3], 0, 3, "store[4]");
  return Moves{(store[3] & 1) != 0, (store[3] & 2) != 0, false};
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
  ThresholdShift shift;  // moves.shift
  ScaleMove scale;       // moves.interweave
  RidgeShift ridge;      // moves.ridge: the common effects against the XRE effects
  // The clusters' predictors set aside while the scale move tries a proposal.
  MatrixRect<double> etaSaved, etaXSaved, etaVSaved;
  // Further terms: their predictors join the blocks' offsets (CommonOffset);
  // tOffset, tProb, tProbProp are the term order's work.
  mcmc_terms::Terms<RandomCL> terms;
  CommonOffset offFixed, offRandom;
  MatrixRect<double> tOffset, tProb, tProbProp, tProbAlt;
  std::vector<double> termBlocks;  // a block's share of a term's log-likelihood

  void build(const Settings& s) {
    const Random& r = s.random;
    const int n = s.data.n, C = s.data.C;
    y = MatrixRect<int>(1, n, s.data.y, 0);
    prob = MatrixRect<double>(C + 1, n);
    probProp = MatrixRect<double>(C + 1, n);
    fixed = PredictorCL(s.fixed.p, s.fixed.q, n, C, s.fixed.Theta, s.priors.fixed, s.fixed.X,
                        s.fixed.V);
    random = RandomCL({r.design.p, r.design.q, C, r.design.X, r.design.V},
                      {r.N, r.ni, r.design.Theta, r.meanInvVar, r.dist}, s.priors.random());
    // Data of one block have no passes to split: no threads are started.
    pool.reset(new ThreadPool(n > ObsBlocks::kSize ? s.threads : 1));
    fixed.usePool(pool.get());
    random.usePool(pool.get());
    buildTerms(s);
  }

  void buildTerms(const Settings& s) {
    const int n = s.data.n, C = s.data.C;
    int maxni = 0;
    terms.build(s.terms, n, s.data.y,
                [&](const mcmc_settings::Term& t, const TermIndex& ix, const double* X) {
                  RandomCL R({t.design.p, 0, C, X, nullptr},
                             {t.N, ix.ni(), t.design.Theta, t.meanInvVar, NormalRE::Normal},
                             t.priors.random());
                  maxni = std::max(maxni, R._maxni);
                  return R;
                });
    if (!terms.any()) return;
    // Large data: the terms' steps on the threads too, whose proposals need
    // room for every observation.
    for (RandomCL& R : terms.re) R.usePool(pool.get());
    if (clusterSteps::phased(n, pool.get())) maxni = n;
    offFixed.set(terms.ext.aP(), n, C);
    offRandom.set(terms.ext.aP(), n, C);
    tOffset = MatrixRect<double>(C, n);
    tProb = MatrixRect<double>(C + 1, n);
    tProbProp = MatrixRect<double>(C + 1, maxni);
    tProbAlt = MatrixRect<double>(C + 1, n);
    termBlocks.assign(ObsBlocks::count(n), 0.0);
  }

  void buildMoves(const Settings& s) {
    if (s.moves.shift) shift = ThresholdShift(fixed, random, s.random.hierCenter);
    if (s.moves.interweave) {
      scale = ScaleMove(random, s.random.gspline());
      scale.useNewton(s.moves.scaleNewton && !s.random.gspline() && random._q == 0);
      etaSaved = random._eta;
      etaXSaved = random._etaX;
      etaVSaved = random._etaV;
    }
    if (terms.any()) shift.setTerms(terms.ext.aP(), s.data.n, s.data.C);
    // The thresholds (rows of V) are the threshold shift's.
    const int C = s.data.C;
    if (s.moves.ridge) {
      ridge = RidgeShift(s.fixed.X, s.fixed.p, C * s.fixed.q, s.random.design.X,
                         s.random.design.p, C * s.random.design.q, s.data.n, s.random.N,
                         s.random.ni);
      const int l = rowOfOnes(s.random.design.X, s.random.design.p, s.data.n);
      ridge.addThresholds(thresholds(s), l < 0 ? -1 : C * s.random.design.q + l);
    }
    if (s.moves.ridge && terms.any()) {
      terms.buildMoves(s, C * s.fixed.q, &random, C * s.random.design.q);
      for (int t = 0; t < terms.size(); t++)
        terms.ridge[t].addThresholds(thresholds(s),
                                     rowOfOnes(terms.re[t]._X.aP(), terms.re[t]._p, s.data.n));
      terms.buildScaleMoves();
    }
  }

  // The thresholds: the logit-specific coefficients of V's row of ones.
  static std::vector<int> thresholds(const Settings& s) {
    const int jV = rowOfOnes(s.fixed.V, s.fixed.q, s.data.n);
    std::vector<int> out;
    for (int c = 0; jV >= 0 && c < s.data.C; c++) out.push_back(c * s.fixed.q + jV);
    return out;
  }

  void initialLogLik(double* ll, const Settings& s) {
    int anyZero = 0;
    if (s.fixed.nTheta > 0) {
      fixed.ll_cumlogit2(ll, prob.aP(), &anyZero, offFixed.of(random._eta), y.aP(), 1, 2,
                         ll_cumlogitFS2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
    }
    if (s.random.design.nTheta > 0) {
      random.ll_cumlogit2(ll, prob.aP(), &anyZero, offRandom.of(fixed._eta), y.aP(), 1, 2,
                          ll_cumlogitFS2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
    }
  }

  void updateFixed(int* accept, double* ll, const Settings&) {
    fixed.update1(accept, ll, &prob, &probProp, offFixed.ofMatrix(random._eta), &y);
  }
  // The clusters' step given the fixed predictor.
  RandomCL::Obs clusterObs() { return {&prob, &probProp, offRandom.ofMatrix(fixed._eta), &y}; }
  void updateRE1(int* accept, double* ll) { random.updateRE1(accept, ll, clusterObs()); }
  void updateRE2(int* accept, double* ll, mcmc_gsplineRE::Run& G) {
    random.updateRE2(accept, ll, clusterObs(), G.gspline(), G.alloc());
  }

  // Each further term given the fixed block, the clusters' effects and the
  // other terms, in the term's order of the observations.
  void updateTerms(double* ll, const Settings& s) {
    const int C = s.data.C;
    terms.sweep(
        [&](int t) {
          const int* perm = terms.idx[t].perm();
          const double* eF = fixed._eta.aP();
          const double* eR = random._eta.aP();
          const double* o = terms.other.aP();
          double* out = tOffset.aP();
          ObsBlocks::forBlocks(pool.get(), s.data.n, [&](int start, int len) {
            for (int j = start; j < start + len; j++) {
              const int i = perm[j];
              for (int c = 0; c < C; c++) out[c + C * j] = eF[c + C * i] + eR[c + C * i] + o[i];
            }
          });
          terms.idx[t].gather(tProb.aP(), prob.aP(), C + 1);
        },
        [&](int t) {
          RandomCL& R = terms.re[t];
          R.sweep(s.terms[t].hierCenter, [&] {
            R.updateRE1(terms.accept[t].aP(), ll, {&tProb, &tProbProp, &tOffset, &terms.y[t]});
          });
          if (s.moves.ridge)
            terms.scaleMove(t, &tProb, &tProbAlt, ll, [&](const double* eta, double* out) {
              return termLogLik(eta, out, terms.y[t].aP(), C, s.data.n);
            });
          terms.idx[t].scatter(prob.aP(), tProb.aP(), C + 1);
        });
    // The moves between the terms and against the fixed effects; the
    // predictors and cells afresh, as a continued chain forms them.
    if (!s.moves.ridge || !terms.moves(&fixed, &random)) return;
    for (RandomCL& R : terms.re) R.formEta();
    terms.sum(terms.ext.aP(), -1);
    refresh(ll);
  }

  void movesNormal(double* ll, const Settings& s) {
    if (s.moves.interweave) scaleStep(ll);
    // The threshold shift forms the predictors afresh from the coefficients,
    // the ridge move's among them.
    bool stale = s.moves.ridge && ridge.update(&fixed, &random);
    if (s.moves.shift && shift.update(ll, &fixed, &random, &prob, &y)) stale = false;
    if (stale) refresh(ll);
  }
  // The shift and the centred half of the interweaving step.
  void movesCollapsed(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.shift) shift.update(ll, &fixed, &random, &prob, &y, G.uni());
    if (s.moves.shift && s.gspline.codes.locationMove)
      shift.update(ll, &fixed, &random, &prob, &y, G.uni(), G.uni());
    if (s.moves.interweave) gsplineCollapsed::drawScale(G.uni(), &random);
  }
  void movesAfterHyper(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.interweave) scaleStep(ll, G.uni());
  }

  double storedLogLik(double ll, const Settings&) const { return ll; }
  const MatrixRect<double>& fitted() const { return prob; }

 private:
  // The scale move of the clusters' effects (g: their G-spline): the
  // predictors and cells at the proposal formed as a chain continued from it
  // forms them, the current ones set aside.
  void scaleStep(double* ll, Gspline2* g = nullptr) {
    auto swapEtas = [&] {
      etaSaved.swap(random._eta);
      etaXSaved.swap(random._etaX);
      etaVSaved.swap(random._etaV);
    };
    scale.update(
        &random, ll,
        [&](double* llProp) {
          swapEtas();
          int anyZero = 0;
          const double* off = offRandom.of(fixed._eta);
          random.ll_cumlogit2(llProp, probProp.aP(), &anyZero, off, y.aP(), llSource::fromTheta,
                              0, ll_cumlogitFS2);
          // Floored cells: the log-likelihood of the cells as they are, not
          // renormalised, as the effects' own update takes it.
          if (anyZero)
            random.ll_cumlogit2(llProp, probProp.aP(), &anyZero, off, y.aP(),
                                llSource::fromTheta, 0, ll_cumlogitNR2);
        },
        [&](bool accepted) {
          if (accepted)
            prob.swap(probProp);
          else
            swapEtas();
        },
        g, [&](int l, int m, bool proposal, double* su, double* wuu) {
          return curvature(l, m, proposal ? probProp : prob, su, wuu);
        });
  }

  // The scale move's sums (ScaleMove::Curvature) from the fitted cells, the
  // clusters' effects entering through the rows of X alone (no V): u_i =
  // x_li (b_jk - mu_j), j = l for the scale of component l, m for its shear
  // (m >= 0). With P(Y = c) = F_{c-1} - F_c, F_c = P(Y > c): dF/deta = F (1 -
  // F) = a, da/deta = a (1 - 2F). false on an empty cell.
  bool curvature(int l, int m, const MatrixRect<double>& cells, double* su, double* wuu) const {
    const int C = random._C, p = random._p, d = random._nTheta, N = random._N;
    const int jb = m < 0 ? l : m;
    const double* X = random._X.aP();
    const double* b = random._Theta.aP();
    const double mu = random._REMean.aP()[jb];
    const double* cell = cells.aP();
    const int* yy = y.aP();
    const int* ni = random._ni.aP();
    double g1 = 0.0, g2 = 0.0;
    int i = 0;
    for (int k = 0; k < N; k++) {
      const double dev = b[jb + d * k] - mu;
      for (int j = 0; j < ni[k]; j++, i++) {
        const double* pc = cell + (C + 1) * i;
        const int c = yy[i];
        double above = 0.0;  // F_c
        for (int e = c + 1; e <= C; e++) above += pc[e];
        const double P = pc[c];
        if (!(P > 0)) return false;
        const double below = above + P;  // F_{c-1}
        const double aLo = c > 0 ? below * (1 - below) : 0.0, aHi = c < C ? above * (1 - above) : 0.0;
        const double sc = (aLo - aHi) / P;
        const double w = sc * sc - (aLo * (1 - 2 * below) - aHi * (1 - 2 * above)) / P;
        const double u = X[l + p * i] * dev;
        g1 += sc * u;
        g2 += w * u * u;
      }
    }
    *su = g1;
    *wuu = g2;
    return true;
  }

  // The predictors, cells and *ll formed afresh from the coefficients, as a
  // chain continued from this state forms them (the next fixed update starts
  // from the cells and *ll), so that continuing gives the files of one run.
  // The log-likelihood of the observations (term order) with the common
  // predictor eta besides tOffset, their C + 1 cells to out (when given).
  // Over blocks of observations on the pool for large data (the blocks'
  // sums added in block order: the same for any number of threads).
  double termLogLik(const double* eta, double* out, const int* yy, int C, int n) {
    const double* o = tOffset.aP();
    return ObsBlocks::sumBlocks(pool.get(), n, termBlocks.data(), [&](int start, int len) {
      double s = 0.0;
      for (int j = start; j < start + len; j++) {
        double above = 1.0, cell = 0.0;  // P(Y > c - 1), then of the observed category
        for (int c = 0; c <= C; c++) {
          const double next = c < C ? 1.0 / (1.0 + std::exp(-(o[c + C * j] + eta[j]))) : 0.0;
          const double pc = above - next;
          if (out) out[c + (C + 1) * j] = pc;
          if (c == yy[j]) cell = pc;
          above = next;
        }
        s += cell > 0 ? std::log(cell) : -HUGE_VAL;
      }
      return s;
    });
  }

  void refresh(double* ll) {
    std::copy(fixed._Theta.aP(), fixed._Theta.aP() + fixed._nTheta, fixed._ThetaWork.aP());
    fixed.change_Theta(fixed._ThetaWork.aP());
    int anyZero = 0;
    random.ll_cumlogit2(ll, prob.aP(), &anyZero, offRandom.of(fixed._eta), y.aP(),
                        llSource::fromTheta, 0, ll_cumlogitFS2);
  }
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
    Inputs in;
    in.C = *C; in.n = *n; in.N = *N; in.p = *p; in.q = *q; in.pRE = *pRE; in.qRE = *qRE;
    in.pRE4C = *pRE4C; in.qRE4C = *qRE4C; in.REdist = *REdist; in.hierCenter = *hierCenter;
    in.writeAll = *writeAll; in.prec = *prec; in.iter = *iter;
    in.y = y; in.ni = ni; in.interceptIndP = interceptIndP; in.interceptIndQ = interceptIndQ;
    in.mean_ivarPrior = mean_ivarPrior; in.dimPar = dimPar; in.typePar = typePar;
    in.identPar = identPar; in.nsimul = nsimul; in.store = store;
    in.X = X; in.V = V; in.priorTheta = priorTheta; in.XRE = XRE; in.VRE = VRE;
    in.REMeanPrior = REMeanPrior; in.REInvVarPrior = REInvVarPrior;
    in.sigmaKnots = sigmaKnots; in.lambdaPriorPar = lambdaPriorPar;
    in.ThetaF = ThetaF; in.ThetaRE = ThetaRE; in.REMeanInvVar = REMeanInvVar;
    in.lambdaA = lambdaA; in.alloc = alloc; in.iterOut = iter;
    in.threads = auxPar[0];
    Settings s = decode(in);
    s.moves = storeMoves(s, store);
    mcmc_driver::run<FamilyCumlogit>(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

SEXP morvex_mcmc_cumlogit(SEXP args) {
  return mcmc_call::run(args, kEntry, [](const callArgs::Args& a, SEXP out,
                                         mcmc_output::Ending* ending) {
    Inputs in = mcmc_call::commonInputs(a, out);
    in.C = a.i("C");
    in.q = a.i("q");
    in.qRE = a.i("qRE");
    in.pRE4C = a.i("pRE4C");
    in.qRE4C = a.i("qRE4C");
    if (in.REdist == NormalRE::Gspline)
      a.needs({{"interceptIndP", 2}, {"interceptIndQ", argCheck::product({2, in.C})}});
    in.interceptIndP = a.ip("interceptIndP");
    in.interceptIndQ = a.ip("interceptIndQ");
    in.V = a.dp("V");
    in.VRE = a.dp("VRE");
    in.moves.shift = a.flag("shift");
    in.moves.interweave = a.flag("interweave");
    // optional: without it the scale move's random walk of earlier versions
    if (a.has("scale_newton")) in.moves.scaleNewton = a.flag("scale_newton");
    in.moves.ridge = a.flag("ridge");
    // optional: lists written before the split move leave it out
    in.moves.split = a.has("split") && a.flag("split");
    if (a.has("threads")) in.threads = a.i("threads");
    const std::string dir = a.str("dirP");
    a.noneUnread();
    Settings s = decode(in);
    mcmc_call::needs(a, s);
    mcmc_call::decodeTerms(a, out, s);
    a.needs({{"V", argCheck::product({in.q, in.n})}, {"VRE", argCheck::product({in.qRE, in.n})}});
    mcmc_driver::run<FamilyCumlogit>(dir, s, ending);
  });
}

}  // extern "C"
