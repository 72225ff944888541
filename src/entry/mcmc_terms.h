// The further random-effect terms of a run, beside the clusters' random
// effects (crossed or nested grouping factors, observation-level effects):
// each term a normal random-effects object of the family (RandomCL, RandomPoiss)
// kept in the term's own order of the observations (TermIndex), updated given
// everything else as its offset. Between the orders only per-iteration values
// move (offsets in, cells or means in and out). The sum of the terms'
// predictors in data order (ext) joins the offsets of the fixed block, of the
// clusters' random effects and of the moves.
//
// Every sum is formed afresh in a fixed order (never carried by increments),
// so that a chain continued from its state forms the same numbers.
#ifndef MORVEX_ENTRY_MCMC_TERMS_H
#define MORVEX_ENTRY_MCMC_TERMS_H

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/MatrixRect.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/NormalFE.h"
#include "model/RandomCL.h"
#include "model/RandomPoiss.h"
#include "model/designPoiss.h"
#include "model/designRows.h"
#include "model/scaleMove.h"
#include "model/nestShift.h"
#include "model/nestSplit.h"
#include "model/obsScaleShift.h"
#include "model/ridgeShift.h"
#include "model/termIndex.h"

namespace mcmc_terms {

template <class RE>
struct Terms {
  std::vector<TermIndex> idx;
  std::vector<RE> re;
  std::vector<MatrixRect<int>> y;       // responses in each term's order
  std::vector<MatrixRect<int>> accept;  // per level, scratch
  MatrixRect<double> ext;               // 1 x n: the terms' predictors summed
  MatrixRect<double> other;             // 1 x n: the same without the term in hand

  bool any() const { return !re.empty(); }
  int size() const { return static_cast<int>(re.size()); }

  // make(term, index, X in term order) builds the term's object.
  template <class Make>
  void build(const std::vector<mcmc_settings::Term>& ts, int n, const int* yData, Make make) {
    if (ts.empty()) return;
    for (const mcmc_settings::Term& t : ts) {
      idx.emplace_back(t.level, n, t.N);
      const TermIndex& ix = idx.back();
      const int p = t.design.p;
      MatrixRect<double> X(p, n);
      ix.gather(X.aP(), t.design.X, p);
      re.push_back(make(t, ix, X.aP()));
      y.emplace_back(1, n);
      ix.gather(y.back().aP(), yData, 1);
      accept.emplace_back(1, t.N);
    }
    ext = MatrixRect<double>(1, n);
    other = MatrixRect<double>(1, n);
    sum(ext.aP(), -1);
  }

  // out = the sum of the predictors of every term but skip, in data order.
  void sum(double* out, int skip) const {
    const int n = ext.length();
    std::fill(out, out + n, 0.0);
    for (int t = 0; t < size(); t++) {
      if (t == skip) continue;
      const int* inv = idx[t].inv();
      const double* e = re[t].termEta();
      for (int i = 0; i < n; i++) out[i] += e[inv[i]];
    }
  }

  // Each term given the others: offset(t, off) writes the term's offset (term
  // order) from `other`, update(t) runs its sweep. ext is formed afresh after.
  template <class Offset, class Update>
  void sweep(Offset offset, Update update) {
    for (int t = 0; t < size(); t++) {
      sum(other.aP(), t);
      offset(t);
      update(t);
    }
    sum(ext.aP(), -1);
  }

  // The moves along the flat directions of the terms (with moves.ridge): the
  // fixed effects (and the thresholds, RidgeShift::addThresholds) against
  // each further term (RidgeShift, on the term's levels) and the intercepts
  // of every pair of nested terms (NestShift), after (with moves.split, where
  // NestSplit applies) the pair's split of variance, which NestShift's exact
  // draw completes.
  // Term 0 is the clusters' (primary: their normal effects, or null under
  // G-spline effects), term t + 1 the further term t.
  std::vector<RidgeShift> ridge;
  std::vector<NestShift> nest;
  std::vector<std::pair<int, int>> nestPair;  // (outer, inner)
  std::vector<NestSplit> split;               // one per nest, off where it does not apply

  // The scale move of each term under a Wishart or uniform-SD prior
  // (ScaleMove, each component in turn): the spread of a component with the
  // term's standardised effects held, one likelihood pass over the term's
  // observations at the proposal. The centred update of the covariance given
  // the effects is slow where each effect gets little information from the
  // data (an observation-level term).
  // An observation-level term (a level per observation) takes several steps
  // per sweep: there the conditional of its spread with the standardised
  // effects held is wide against one step of the random walk, and a step
  // costs a pass over one observation per level (five steps doubled the
  // ESS per second of its SD on overdispersed counts).
  static constexpr int kObsLevelSteps = 5;
  std::vector<ScaleMove> scales;
  std::vector<int> scaleSteps;
  MatrixRect<double> etaProp;
  // Poisson (alpha: the fixed intercept's coefficient, -1 without one; the
  // cumulative logit takes neither): an observation-level random intercept
  // takes kObsShiftSteps of ObsScaleShift (its spread against alpha; without
  // alpha ScaleMove's) and kObsTransportSteps of ObsScaleTransport instead,
  // one pass each as before. On overdispersed counts (2000 observations,
  // mean count 2) the ESS of the SD went from 0.19 of the draws (five scale
  // steps) to 0.24 (five steps of the shift) and 0.33 (three and two); more
  // steps gain little against their passes.
  static constexpr int kObsShiftSteps = 3, kObsTransportSteps = 2;
  std::vector<ObsScaleShift> obsShifts;
  std::vector<ObsScaleTransport> obsTransports;

  void buildScaleMoves(bool poisson = false, int alpha = -1) {
    const int n = ext.length();
    for (int t = 0; t < size(); t++) {
      const RE& R = re[t];
      const bool obsLevel = R._N == n;
      scales.push_back(scaleMove::applies(R, false) ? ScaleMove(R, false) : ScaleMove());
      scaleSteps.push_back(obsLevel ? kObsLevelSteps : 1);
      const bool obs = poisson && obsLevel && rowOfOnes(R._X.aP(), R._p, n) == 0;
      const int* yy = y[t].aP();
      double Y = 0.0;
      for (int i = 0; obs && i < n; i++) Y += yy[i];
      // twice and three times ScaleMove's step: these cross further at a step
      const double step = 2.4 / std::sqrt(2.0 * R._N);
      obsShifts.push_back(obs ? ObsScaleShift(R, alpha, Y, 2 * step) : ObsScaleShift());
      obsTransports.push_back(obs ? ObsScaleTransport(R, yy, 3 * step) : ObsScaleTransport());
    }
    etaProp = MatrixRect<double>(1, n);
  }

  // The scale move of term t after its update, while the caller's work holds
  // the term's offset and *ll the log-likelihood of the term's observations
  // at the current state: logLik(eta, out) is that log-likelihood at the
  // term's predictor eta (term order), in the form of the term's update,
  // writing their cells or means to out. cur holds the current cells or
  // means, alt room for the proposal's. On acceptance the term's effects,
  // precision and predictor, *cur and *ll are the new ones. With an
  // ObsScaleShift for t (fixed and the term's offset given) also the fixed
  // intercept and the offset; returns whether that one moved, when the
  // caller forms the fixed predictor afresh.
  template <class LogLik>
  bool scaleMove(int t, MatrixRect<double>* cur, MatrixRect<double>* alt, double* ll,
                 LogLik logLik, NormalFE* fixed = nullptr, double* offset = nullptr) {
    if (scales.empty()) return false;
    RE& R = re[t];
    const auto pass = [&](double* llProp) {
      double* ep = etaProp.aP();
      for (int k = 0, start = 0; k < R._N; start += R._ni.aP()[k], k++)
        designPoiss::linearPredictor(ep + start, R._X.aP() + R._p * start,
                                     R._Theta.aP() + R._nTheta * k, R._ni.aP()[k], R._p);
      *llProp = logLik(ep, alt->aP());
    };
    if (fixed && offset && obsTransports[t].on()) return obsSteps(t, cur, alt, ll, pass, fixed, offset);
    if (!scales[t].on()) return false;
    for (int step = 0; step < scaleSteps[t]; step++)
      scales[t].update(&R, ll, pass, [&](bool accepted) {
        if (!accepted) return;
        cur->swap(*alt);
        R.formEta();
      });
    return false;
  }

  // The steps of an observation-level Poisson term. ObsScaleShift: S from
  // the current means, the proposal's sum from its pass; an accepted step
  // scales the means and raises the term's offset by c.
  template <class Pass>
  bool obsSteps(int t, MatrixRect<double>* cur, MatrixRect<double>* alt, double* ll, Pass& pass,
                NormalFE* fixed, double* offset) {
    RE& R = re[t];
    const int n = cur->length();
    const auto keep = [&](bool accepted) {
      if (!accepted) return;
      cur->swap(*alt);
      R.formEta();
    };
    bool moved = false;
    for (int step = 0; step < kObsShiftSteps; step++) {
      if (!obsShifts[t].on()) {
        scales[t].update(&R, ll, pass, keep);
        continue;
      }
      const double* m = cur->aP();
      double S = 0.0;
      for (int j = 0; j < n; j++) S += m[j];
      moved |= obsShifts[t].update(
          &R, fixed, S, ll,
          [&](double* llProp, double* SProp) {
            pass(llProp);
            const double* a = alt->aP();
            double sum = 0.0;
            for (int j = 0; j < n; j++) sum += a[j];
            *SProp = sum;
          },
          [&](double c) {
            if (std::isnan(c)) return;
            const double f = std::exp(c);
            double* a = alt->aP();
            for (int j = 0; j < n; j++) {
              a[j] *= f;
              offset[j] += c;
            }
            keep(true);
          });
    }
    for (int step = 0; step < kObsTransportSteps; step++)
      obsTransports[t].update(&R, offset, ll, pass, keep);
    return moved;
  }

  // fixedFirst: the fixed coefficient of the first row of X; primaryFirst:
  // the component of the clusters' effects of the first row of their X.
  void buildMoves(const mcmc_settings::Settings& s, int fixedFirst, const NormalRE* primary,
                  int primaryFirst) {
    const int n = s.data.n, T = size();
    for (int t = 0; t < T; t++) {
      MatrixRect<double> X(s.fixed.p, n);
      idx[t].gather(X.aP(), s.fixed.X, s.fixed.p);
      ridge.emplace_back(X.aP(), s.fixed.p, fixedFirst, re[t]._X.aP(), re[t]._p, 0, n, re[t]._N,
                         re[t]._ni.aP());
    }
    std::vector<std::vector<int>> level(T + 1);
    std::vector<int> N(T + 1, 0), comp(T + 1, -1);
    if (primary) {
      const mcmc_settings::Random& r = s.random;
      for (int k = 0; k < r.N; k++) level[0].insert(level[0].end(), r.ni[k], k);
      N[0] = r.N;
      const int l = rowOfOnes(r.design.X, r.design.p, n);
      if (l >= 0) comp[0] = primaryFirst + l;
    }
    for (int t = 0; t < T; t++) {
      const mcmc_settings::Term& tm = s.terms[t];
      level[t + 1].assign(tm.level, tm.level + n);
      for (int& v : level[t + 1]) v--;
      N[t + 1] = tm.N;
      comp[t + 1] = rowOfOnes(tm.design.X, tm.design.p, n);
    }
    for (int a = 0; a <= T; a++)
      for (int b = 0; b <= T; b++) {
        if (comp[a] < 0 || comp[b] < 0 || N[a] >= N[b]) continue;
        const std::vector<int> outer = NestShift::nesting(level[a].data(), level[b].data(), n, N[b]);
        if (outer.empty()) continue;
        nest.emplace_back(outer, N[a], comp[a], comp[b]);
        nestPair.emplace_back(a, b);
        const NormalRE *A = member(a, primary), *B = member(b, primary);
        split.push_back(s.moves.split && NestSplit::applies(*A, *B)
                            ? NestSplit(outer, N[a], *A, *B) : NestSplit());
      }
  }

  // One draw of every move; false when there are none. The caller forms the
  // predictors afresh.
  bool moves(NormalFE* fixed, NormalRE* primary) {
    for (int t = 0; t < size(); t++) ridge[t].update(fixed, &re[t]);
    for (size_t j = 0; j < nest.size(); j++) {
      NormalRE *A = member(nestPair[j].first, primary), *B = member(nestPair[j].second, primary);
      if (split[j].on()) split[j].update(A, B);
      nest[j].update(A, B);
    }
    return !ridge.empty() || !nest.empty();
  }
  NormalRE* member(int j, NormalRE* primary) { return j == 0 ? primary : &re[j - 1]; }
  const NormalRE* member(int j, const NormalRE* primary) const {
    return j == 0 ? primary : &re[j - 1];
  }

  void store(mcmc_output::SampleFiles& files, const std::vector<mcmc_settings::Term>& ts,
             bool withB) {
    for (int t = 0; t < size(); t++)
      mcmc_output::writeNormalRE(files, re[t], ts[t].hierCenter, withB, t + 1);
  }
  void openFiles(mcmc_output::SampleFiles& files, const std::vector<mcmc_settings::Term>& ts) {
    for (int t = 0; t < size(); t++) files.openTerm(t + 1, ts[t].hierCenter);
  }
  void handBack(const std::vector<mcmc_settings::Term>& ts) const {
    for (int t = 0; t < size(); t++)
      mcmc_output::returnRandomEffects(re[t], ts[t].hierCenter, ts[t].design.Theta,
                                       ts[t].meanInvVar);
  }
};

}  // namespace mcmc_terms

#endif
