// A scale move of an observation-level random intercept of a Poisson model
// (one level per observation, e_i ~ N(mu, sigma^2)) that carries the fixed
// intercept alpha along. The spread of the e_i sets the mean count through
// E exp(e_i) = exp(mu + sigma^2 / 2): the plain scale move (ScaleMove) with
// alpha held changes every mean count at once and is cut short by the total
// count, so sigma crosses its posterior in small steps. Here
//
//   e_i' = mu + r (e_i - mu),  sigma' = r sigma,  alpha' = alpha + c,
//   c = log S(e) - log S(e'),  S(e) = sum_i exp(o_i + e_i),
//
// o_i the rest of the predictor (alpha included), r = exp(eps), eps ~ N(0,
// step^2): the sum of the means, which the total count pins down, stays as it
// is. S(e, o + c) = e^c S(e, o), so c does not depend on alpha, and the move
// from the proposal with 1/r gives -c: the map is its own reverse and the
// proposal symmetric in log r.
//
// Jacobian: in the coordinates (log sigma, e, alpha) alpha' depends on e, but
// neither sigma' nor e' depends on alpha, so the matrix is block triangular
// with determinant r^n (the n scaled effects) times d alpha'/d alpha = 1. As in
// ScaleMove, r^n cancels against the ratio of the effects' normal densities,
// prod N(e_i' | mu, sigma'^2) / N(e_i | mu, sigma^2) = r^-n. The acceptance
// ratio is
//
//   L(e', alpha') / L(e, alpha) x p(log sigma') / p(log sigma) x p(alpha') / p(alpha),
//
// the prior of log sigma with its Jacobian as scaleMove::logPriorLogScale
// gives it, alpha's the normal prior of the fixed effects. The term's
// updates carry the log-likelihood without the terms y_i o_i of the rest of
// the predictor, F_o(e) = sum_i y_i e_i - exp(o_i + e_i) - log y_i!. With the
// means m_i at (e', alpha) and m_i e^c at (e', alpha'),
//   F_{o+c}(e') = F_o(e') - (e^c - 1) S(e') = F_o(e') - (S(e) - S(e')),
//   log L(e', alpha') - log L(e, alpha) = F_{o+c}(e') + c Y - F_o(e),
// Y the total count: one likelihood pass a step.
//
// ObsScaleTransport, the second move of the spread, holds the rest of the
// predictor and moves the effects with sigma so that they stay where their
// conditional given sigma puts them. Each count's likelihood in its effect
// is taken as normal, precision w_i = y_i + 1/2 about z_i = log w_i - o_i - mu,
// so that u_i = e_i - mu given sigma is about N(m_i, v_i),
//   v_i(sigma) = 1 / (sigma^-2 + w_i),  m_i(sigma) = v_i w_i z_i.
// The step maps that conditional at sigma onto the one at sigma' = r sigma,
//   u_i' = m_i(sigma') + sqrt(v_i(sigma') / v_i(sigma)) (u_i - m_i(sigma)),
// which from sigma' with 1/r gives u back: its own reverse, log r symmetric
// as above. sigma' depends on sigma alone, so the Jacobian is that of the
// effects given sigma, prod_i sqrt(v_i' / v_i), and the acceptance ratio
//   L(e') / L(e) x prod_i N(u_i' | 0, sigma'^2) / N(u_i | 0, sigma^2)
//     x p(log sigma') / p(log sigma) x prod_i sqrt(v_i' / v_i).
// Were the counts' likelihoods normal, this would be the ratio of the
// marginal posterior of sigma: the step moves sigma with the effects
// integrated out, where the scale steps cross the funnel of the effects and
// their spread. The approximation only sets how often a step is accepted.
#ifndef MORVEX_MODEL_OBSSCALESHIFT_H
#define MORVEX_MODEL_OBSSCALESHIFT_H

#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "core/MatrixRect.h"
#include "model/NormalFE.h"
#include "model/NormalRE.h"

namespace obsScale {
// The draws of a step of log sigma (the normal, then the uniform): r, the
// proposal's precision tauProp, log U and the ratio of the prior of log
// sigma; false after them where the proposal's prior vanishes, or (no draws)
// where the precision is not positive.
struct Proposal {
  double r = 1.0, tauProp = 0.0, logU = 0.0, priorRatio = 0.0;
};
bool propose(const NormalRE& R, double step, Proposal* p);
// Whether R admits the moves: one component under a Wishart or uniform-SD prior.
bool applies(const NormalRE& R);
// The accepted precision and its factor (one component: the root).
void acceptPrecision(NormalRE* R, double tau);
}  // namespace obsScale

class ObsScaleShift {
 public:
  ObsScaleShift() {}
  // R: the term (one component under a Wishart or uniform-SD prior, else the
  // move stays off), alpha: the fixed coefficient of the intercept (off
  // where negative), Y: the total count, step: the sd of log r.
  ObsScaleShift(const NormalRE& R, int alpha, double Y, double step);
  bool on() const { return _step > 0; }

  // One step. S: the sum of the term's current means, *ll F_o at the current
  // effects; pass(&llProp, &SProp) gives F_o and the sum of the means at R's
  // effects (the proposal) with alpha held; done(c) with c finite keeps the
  // proposal (its means times e^c, the rest of the predictor up by c; alpha
  // is, in F), with c NaN the current effects are back. On acceptance *ll is
  // F_{o+c} at the new effects.
  template <class Pass, class Done>
  bool update(NormalRE* R, NormalFE* F, double S, double* ll, Pass&& pass, Done&& done) {
    obsScale::Proposal p;
    if (!obsScale::propose(*R, _step, &p)) return false;
    scaleEffects(R, p.r);
    double llProp, SProp;
    pass(&llProp, &SProp);
    const double c = std::log(S) - std::log(SProp);
    const double* a = F->_Theta.aP() + _alpha;
    const double m = F->_PriorMean.aP()[_alpha], P = F->_PriorInvVar.aP()[_alpha];
    const double alphaRatio = -0.5 * P * ((*a + c - m) * (*a + c - m) - (*a - m) * (*a - m));
    llProp -= S - SProp;
    const bool ok = std::isfinite(c) && p.logU < llProp + c * _Y - *ll + p.priorRatio + alphaRatio;
    if (!ok) {
      restore(R);
      done(NAN);
      return false;
    }
    F->_Theta.aP()[_alpha] += c;
    obsScale::acceptPrecision(R, p.tauProp);
    *ll = llProp;
    done(c);
    return true;
  }

 private:
  void scaleEffects(NormalRE* R, double r);
  void restore(NormalRE* R) const;

  double _step = 0.0;
  int _alpha = -1;
  double _Y = 0.0;
  MatrixRect<double> _saved;  // 1 x N, the current effects
};

class ObsScaleTransport {
 public:
  ObsScaleTransport() {}
  // R: the term (off as for ObsScaleShift), y its counts (term order),
  // step: the sd of log r.
  ObsScaleTransport(const NormalRE& R, const int* y, double step);
  bool on() const { return _step > 0; }

  // One step, with o the rest of the predictor (term order), *ll the
  // log-likelihood in the form of the term's updates;
  // pass(&llProp) gives it at R's effects (the proposal); done(accepted)
  // keeps the proposal's means or restores the current ones (the effects
  // are back).
  template <class Pass, class Done>
  bool update(NormalRE* R, const double* o, double* ll, Pass&& pass, Done&& done) {
    obsScale::Proposal p;
    if (!obsScale::propose(*R, _step, &p)) return false;
    const double logRatio = moveEffects(R, o, p);
    double llProp;
    pass(&llProp);
    const bool ok = p.logU < llProp - *ll + p.priorRatio + logRatio;
    if (!ok) std::copy(_saved.aP(), _saved.aP() + R->_N, R->_Theta.aP());
    done(ok);
    if (!ok) return false;
    obsScale::acceptPrecision(R, p.tauProp);
    *ll = llProp;
    return true;
  }

 private:
  // The effects mapped, the current ones set aside; returns the log of the
  // ratio of their normal densities times the Jacobian.
  double moveEffects(NormalRE* R, const double* o, const obsScale::Proposal& p);

  double _step = 0.0;
  MatrixRect<double> _w, _logW;  // 1 x N: y + 1/2 and its log
  MatrixRect<double> _saved;     // 1 x N
};

#endif
