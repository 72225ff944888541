/*
 * Metropolis-Hastings moves on the variances vA and vB of two nested random intercepts, given the
 * sums bA + bB but not how each divides. update reduces these sums to the statistics that
 * logMarginal reads at each proposal. The effects stay untouched, so they must be redrawn given
 * the new variances and the same sums, as NestShift::update does, before another step conditions
 * on them.
 */
#include "model/nestSplit.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "model/scaleMove.h"

NestSplit::NestSplit(const std::vector<int>& outer, int NA, const NormalRE& A, const NormalRE& B)
    : _outer(outer), _count(NA, 0), _m(NA), _ss(NA) {
  for (int a : _outer) _count[a]++;
  // the random-walk scale of ScaleMove, from each term's levels
  _stepA = 2.4 / std::sqrt(2.0 * A._N);
  _stepB = 2.4 / std::sqrt(2.0 * B._N);
  // log(vA / vB) = 2 (log sigma_A - log sigma_B): twice A's scale, where
  // the data pin the split down
  _stepSplitNarrow = 2 * _stepA;
}

// The rest treats element 0 as the whole precision matrix, which holds only for one-component
// effects.
bool NestSplit::applies(const NormalRE& A, const NormalRE& B) {
  return A._nTheta == 1 && B._nTheta == 1 && scaleMove::applies(A, false) &&
         scaleMove::applies(B, false);
}

double NestSplit::logMarginal(double vA, double vB) const {
  double s = _nMinusOne * std::log(vB) + _W / vB;
  for (size_t a = 0; a < _count.size(); a++) {
    const double n = _count[a];
    if (n == 0) continue;
    // The n deviations of a level sum to a variance of n v; vA = 2, vB = 1 and n = 3 give v = 7.
    const double v = vB + n * vA;
    s += std::log(v) + _m[a] * _m[a] / (n * v);
  }
  return -s / 2;
}

int NestSplit::step(NormalRE* A, NormalRE* B, double stepSD, bool outer, double* vA,
                    double* vB) const {
  const double r = std::exp(2 * stepSD * Rf_rnorm(0, 1));  // of the variance moved
  return accept(A, B, outer ? *vA * r : *vA, outer ? *vB : *vB * r, vA, vB);
}

// Random walk on log(vA / vB) with the total t fixed; the map from (log vA, log vB) to (log t,
// log(vA / vB)) has unit Jacobian, so the ratio needs no correction.
int NestSplit::stepSplit(NormalRE* A, NormalRE* B, double stepSD, double* vA, double* vB) const {
  const double t = *vA + *vB;
  const double f = 1 / (1 + std::exp(-(std::log(*vA / *vB) + stepSD * Rf_rnorm(0, 1))));
  return accept(A, B, t * f, t * (1 - f), vA, vB);
}

int NestSplit::accept(NormalRE* A, NormalRE* B, double vAProp, double vBProp, double* vA,
                      double* vB) const {
  // Drawn before the early returns, so a step uses one normal and one uniform whatever its
  // outcome.
  const double logU = std::log(Rf_runif(0, 1));
  if (!(vAProp > 0 && vBProp > 0)) return 0;
  const auto logPrior = [](const NormalRE& R, double v) {
    return scaleMove::logPriorLogScale(R, 0, 0.5 * std::log(v), 1.0);
  };
  const double priorRatio = logPrior(*A, vAProp) + logPrior(*B, vBProp) - logPrior(*A, *vA) -
                            logPrior(*B, *vB);
  if (!(priorRatio > -INFINITY)) return 0;
  if (!(logU < logMarginal(vAProp, vBProp) - logMarginal(*vA, *vB) + priorRatio)) return 0;
  *vA = vAProp;
  *vB = vBProp;
  setVariance(A, vAProp);
  setVariance(B, vBProp);
  return 1;
}

void NestSplit::setVariance(NormalRE* R, double v) {
  R->_REInvVar.aP()[0] = 1 / v;
  R->_REInvVarL.aP()[0] = std::sqrt(1 / v);
}

int NestSplit::update(NormalRE* A, NormalRE* B) {
  const double qA = A->_REInvVar.aP()[0], qB = B->_REInvVar.aP()[0];
  if (!(qA > 0 && qB > 0)) return 0;
  const double mu = A->_REMean.aP()[0] + B->_REMean.aP()[0];
  const double* bA = A->_Theta.aP();
  const double* bB = B->_Theta.aP();
  const int NA = static_cast<int>(_count.size()), NB = static_cast<int>(_outer.size());
  std::fill(_m.begin(), _m.end(), 0.0);
  std::fill(_ss.begin(), _ss.end(), 0.0);
  for (int k = 0; k < NB; k++) {
    const int a = _outer[k];
    const double e = bA[a] + bB[k] - mu;
    _m[a] += e;
    _ss[a] += e * e;
  }
  _W = 0.0;
  _nMinusOne = 0.0;
  for (int a = 0; a < NA; a++) {
    if (_count[a] == 0) continue;
    // Squares about the level's own mean: deviations 1 and 3 give 10 - 16 / 2 = 2.
    _W += _ss[a] - _m[a] * _m[a] / _count[a];
    _nMinusOne += _count[a] - 1;
  }
  double vA = 1 / qA, vB = 1 / qB;
  int accepted = 0;
  for (int i = 0; i < kSteps; i++) {
    accepted += step(A, B, _stepA, true, &vA, &vB);
    accepted += step(A, B, _stepB, false, &vA, &vB);
    accepted += stepSplit(A, B, i % 2 ? _stepSplitNarrow : kStepSplitWide, &vA, &vB);
  }
  return accepted;
}
