// The non-centred half of an interweaving step for the covariance of the
// normal random effects b_k (d components, mean mu, precision Q), one
// component l at a time: after the Gibbs update of Q given the effects, the
// spread of component l moves with the standardised effects held,
//
//   b_k' = mu + D (b_k - mu),  Q' = D^-1 Q D^-1,  D = diag(1, .., r, .., 1),
//
// r = exp(eps), eps ~ N(0, step^2) (symmetric in log r). With the state (Q, b)
// the acceptance ratio of the map is
//
//   L(b') / L(b) x prod_k N(b_k' | mu, Q'^-1) / N(b_k | mu, Q^-1) x p(Q') / p(Q) x |J|.
//
// The quadratic forms agree, |Q'|^{N/2} = |Q|^{N/2} r^-N, and the N scaled
// components give r^N in |J|: the two cancel. Left: the likelihood ratio (one
// pass over the data), the prior ratio of Q and the Jacobian of the map of Q:
//   - Wishart (code 1), Q over the d x d symmetric matrices: Q_ll scales by
//     r^-2, the d - 1 elements Q_lj (j != l) by r^-1, so |J_Q| = r^-(d+1). With
//     p(Q) ~ |Q|^{(nu-d-1)/2} exp(-tr(S^-1 Q)/2) and |Q'| = |Q| r^-2 the log
//     ratio is -nu log r - (tr(S^-1 Q') - tr(S^-1 Q))/2.
//   - uniform SD (code 2), Q diagonal: tau_l = Q_ll alone moves, |J_Q| = r^-2,
//     p(tau_l) ~ tau_l^{-3/2} on tau_l >= 1/S_l^2: log ratio log r (or -Inf).
//   - gamma (code 3, G-spline effects only, d = 1): p(tau) ~ tau^{a-1} e^{-b tau},
//     |J_Q| = r^-2: log ratio a (log tau' - log tau) - b (tau' - tau).
// For d = 1 all three are the density of log sigma (sigma = tau^-1/2) with its
// Jacobian 2 tau, and the move is a random walk on log sigma.
//
// The scales keep the correlations. Under the Wishart prior (d >= 2) each pair
// l > m then takes a shear with the standardised effects held,
//
//   b_lk' - mu_l = (b_lk - mu_l) + c (b_mk - mu_m),  A = I + c e_l e_m',  Q' = A^-T Q A^-1,
//
// c ~ N(0, s^2): the same cancellation of the effects' densities, det A = 1,
// so |J_Q| = |A|^-(d+1) = 1 and |Q'| = |Q|: log ratio the likelihood's plus
// -(tr(S^-1 Q') - tr(S^-1 Q))/2. The scale s follows sd(b_l | b_m) / sd(b_m)
// (Q^-1's), which the shear leaves as it is, so the proposal stays symmetric.
// Scales and shears together move every lower-triangular factor of Q^-1.
//
// With the likelihood's derivatives along a step (useNewton(); the
// cumulative logit gives them from its fitted cells), the step is drawn from
// the normal approximation of its conditional instead, x = log sigma_l or c:
// x' ~ N(x + G / H, 1 / H), G and H the first derivative and minus the second
// of the log posterior along the step at the current state (likelihood plus
// the prior ratio above), and the ratio takes q(x | x') / q(x' | x) with the
// step back from x'. With eta_i moving by u_i per unit of x, the likelihood's
// derivatives are sums of s_i u_i and w_i u_i^2 (s_i, w_i its first and minus
// second derivative in eta_i), and for the scale d^2 eta_i / dx^2 = u_i adds
// the first sum to the second. The approximation costs no further pass, and
// where the posterior along the step is near normal the step is near an
// independent draw, which mixes much better than the random walk.
//
// A single G-spline random intercept (b_k = mu + sigma z_k) takes the scale
// step with d = 1: the G-spline density of z_k does not involve sigma, and the
// G-spline's scaled knots follow an accepted sigma.
#ifndef MORVEX_MODEL_SCALEMOVE_H
#define MORVEX_MODEL_SCALEMOVE_H

#include <Rmath.h>

#include <cmath>

#include "core/MatrixRect.h"
#include "model/NormalRE.h"

class Gspline2;

namespace scaleMove {

// log prior density of log sigma_l (sigma_l = Q_ll^-1/2) up to a constant, its
// Jacobian included, at Q with Q_ll = exp(-2 logSigma) and the other elements
// of row and column l divided by r (r = 1: as they are), under R's prior code.
double logPriorLogScale(const NormalRE& R, int l, double logSigma, double r);

// Whether R's prior admits the move: normal effects under a Wishart or
// uniform-SD prior, G-spline ones (gspline) one effect under uniform-SD or gamma.
bool applies(const NormalRE& R, bool gspline);

}  // namespace scaleMove

// d = 1, l = 0.
inline double logPriorLogSD(const NormalRE& R, const double& logSigma) {
  return scaleMove::logPriorLogScale(R, 0, logSigma, 1.0);
}

// The curvature functor of ScaleMove::update(): curv(l, m, proposal, &su,
// &wuu) gives ScaleMove::Curvature's sums for the scale of component l (m <
// 0: u_i = x_li (b_lk - mu_l)) or its shear along m (u_i = x_li (b_mk -
// mu_m)), at R's effects with the current state's fitted cells (proposal
// false) or the proposal's (true); false where it has none.
struct NoCurvature {
  bool operator()(int, int, bool, double*, double*) const { return false; }
};

class ScaleMove {
 public:
  ScaleMove() {}
  // For R as scaleMove::applies() admits (errorR otherwise), its N clusters
  // giving the step.
  ScaleMove(const NormalRE& R, bool gspline);

  // One scale step per component in turn (with useNewton() that round
  // kNewtonScaleSteps times), then (Wishart) one shear per pair;
  // *ll the current log-likelihood; curv the curvature functor of the Newton
  // steps (NoCurvature: none). pass(&llProp) gives the log-likelihood at
  // R's effects (the proposal), forming R's predictors from them with the
  // current ones set aside; done(accepted) restores those (false) or keeps
  // the new ones (true). On acceptance the effects, precision and its factor
  // and *ll hold the new state; with G-spline effects (g) also R's variance
  // and g's scaling. Returns the number of accepted steps.
  template <class Pass, class Done, class Curv = NoCurvature>
  int update(NormalRE* R, double* ll, Pass&& pass, Done&& done, Gspline2* g = nullptr,
             Curv curv = Curv()) {
    int accepted = 0;
    const int d = R->_nTheta;
    for (int t = 0; t < (_newton ? kNewtonScaleSteps : 1); t++)
      for (int l = 0; l < d; l++) {
        Proposal p;
        Curvature k;
        const bool has = _newton && curv(l, -1, false, &k.su, &k.wuu);
        if (_newton ? proposeNewton(*R, l, has ? &k : nullptr, &p) : proposeScale(*R, l, &p))
          accepted += trial(R, ll, p, pass, done, g, curv);
      }
    for (int m = 0; _shear && m < d; m++)
      for (int l = m + 1; l < d; l++) {
        Proposal p;
        Curvature k;
        const bool has = _newton && curv(l, m, false, &k.su, &k.wuu);
        if (proposeShear(R, l, m, has ? &k : nullptr, &p))
          accepted += trial(R, ll, p, pass, done, g, curv);
      }
    return accepted;
  }
  // Steps drawn from the Newton approximation (with a curvature functor),
  // the random walk at states where it has none (a non-positive H, an empty
  // cell), both directions of a step weighed by the kernel of their state.
  void useNewton(bool on) { _newton = on && _step > 0; }
  // Scale steps per component and sweep with useNewton(): each costs one
  // pass and lands near a fresh draw, and the SDs are what mixes slowest (a
  // second step gave 15-25% more min ESS per second in bench/moves_vs_stan.R).
  static const int kNewtonScaleSteps = 2;
  bool on() const { return _step > 0; }

 private:
  // Component l moves: scaled by r (m < 0) or sheared by c along m; Q' in _QProp.
  struct Proposal {
    int l = 0, m = -1;
    double r = 1.0, c = 0.0, logU = 0.0, priorRatio = 0.0;
    bool newton = false;  // useNewton(): the proposal densities enter the ratio
    double logSigma = 0.0, logSigmaProp = 0.0, logQForward = 0.0;
    double walk = 0.0;    // the random walk's scale (of log sigma_l or c)
    double shearPrior1 = 0.0, shearPrior2 = 0.0;  // the shear's prior in c: c a1 - c^2 a2 / 2
  };
  template <class Pass, class Done, class Curv>
  int trial(NormalRE* R, double* ll, const Proposal& p, Pass& pass, Done& done, Gspline2* g,
            Curv& curv) {
    moveEffects(R, p);
    double llProp;
    pass(&llProp);
    const bool ok = p.logU < llProp - *ll + p.priorRatio + reverseNewton(*R, p, curv);
    if (!ok) restore(R, p.l);
    done(ok);
    if (!ok) return 0;
    *ll = llProp;
    acceptPrecision(R, g);
    return 1;
  }
  // log q(x | x') - log q(x' | x) under useNewton() (0 otherwise), the
  // effects at the proposal.
  template <class Curv>
  double reverseNewton(const NormalRE& R, const Proposal& p, Curv& curv) const {
    if (!p.newton) return 0.0;
    Curvature k;
    const bool has = curv(p.l, p.m, true, &k.su, &k.wuu);
    return logDensityBack(R, p, has ? &k : nullptr) - p.logQForward;
  }
  // The draws of a step; false (after them) where the proposal's prior
  // vanishes, or (no draws then) where Q_ll is not positive.
  bool proposeScale(const NormalRE& R, int l, Proposal* p);
  // The sums over the observations of s_i u_i and w_i u_i^2, s_i and w_i the
  // log-likelihood's first derivative in eta_i and minus its second, u_i the
  // move of eta_i per unit of the step (log sigma_l, or the shear c).
  struct Curvature {
    double su = 0.0, wuu = 0.0;
  };
  // x' = log sigma_l' ~ N(x + G / H, 1 / H): G and H the first derivative and
  // minus the second of the log posterior of x at the current state, k (the
  // random walk without k or where H is not positive).
  bool proposeNewton(const NormalRE& R, int l, const Curvature* k, Proposal* p);
  // log q(x | x') of the step back from the proposal, k there (when it has one).
  double logDensityBack(const NormalRE& R, const Proposal& p, const Curvature* k) const;
  // Q' in _QProp, p's r and prior ratio for log sigma_l' = p->logSigmaProp.
  bool scaleTo(const NormalRE& R, Proposal* p);
  // k (when given): c ~ N(G / H, 1 / H) as for the scales.
  bool proposeShear(NormalRE* R, int l, int m, const Curvature* k, Proposal* p);
  // Component l of the effects moved, its current values set aside.
  void moveEffects(NormalRE* R, const Proposal& p);
  void restore(NormalRE* R, int l) const;
  void acceptPrecision(NormalRE* R, Gspline2* g) const;

  double _step = 0.0;      // standard deviation of the proposal of log r
  bool _shear = false;     // Wishart prior, d >= 2
  bool _newton = false;    // useNewton()
  MatrixRect<double> _bSaved;  // 1 x N, component l of the current effects
  MatrixRect<double> _QProp;   // the proposal's precision (packed)
};

#endif
