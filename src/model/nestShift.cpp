/*
 * Forms and applies the intercept shifts in passes over one work vector, _lin, which first gathers
 * the linear coefficients from both terms and is then overwritten with the drawn shifts. Both sums
 * read the effects as they stood on entry, so neither term may change before they are complete.
 */
#include "model/nestShift.h"

#include <Rmath.h>

#include <cmath>

NestShift::NestShift(const std::vector<int>& outer, int NA, int lA, int lB)
    : _outer(outer), _count(NA, 0), _lA(lA), _lB(lB), _lin(NA) {
  for (int a : _outer) _count[a]++;
}

std::vector<int> NestShift::nesting(const int* levelA, const int* levelB, int n, int NB) {
  std::vector<int> outer(NB, -1);
  for (int i = 0; i < n; i++) {
    int& a = outer[levelB[i]];
    // The first observation of an inner level fixes its outer level; a later one that disagrees
    // ends the search.
    if (a < 0) a = levelA[i];
    else if (a != levelA[i]) return std::vector<int>();
  }
  return outer;
}

void NestShift::update(NormalRE* A, NormalRE* B) const {
  const int NA = static_cast<int>(_count.size()), NB = static_cast<int>(_outer.size());
  const int dA = A->_nTheta, dB = B->_nTheta;
  const MatrixLT<double>& QA = A->_REInvVar;
  const MatrixLT<double>& QB = B->_REInvVar;
  double* bA = A->_Theta.aP();
  double* bB = B->_Theta.aP();
  const double* muA = A->_REMean.aP();
  const double* muB = B->_REMean.aP();
  for (int a = 0; a < NA; a++) {
    double s = 0.0;
    for (int i = 0; i < dA; i++) s += QA.a(_lA, i) * (bA[a * dA + i] - muA[i]);
    _lin[a] = -s;
  }
  for (int k = 0; k < NB; k++) {
    double s = 0.0;
    for (int i = 0; i < dB; i++) s += QB.a(_lB, i) * (bB[k * dB + i] - muB[i]);
    _lin[_outer[k]] += s;
  }
  const double qA = QA.a(_lA, _lA), qB = QB.a(_lB, _lB);
  for (int a = 0; a < NA; a++) {
    // With qA = 2, qB = 4 and three inner levels, P = 14; an outer level without any keeps P = qA.
    const double P = qA + _count[a] * qB;
    const double delta = P > 0 ? _lin[a] / P + Rf_rnorm(0, 1) / std::sqrt(P) : 0.0;
    _lin[a] = delta;  // from here on the shift of level a
    bA[a * dA + _lA] += delta;
  }
  for (int k = 0; k < NB; k++) bB[k * dB + _lB] -= _lin[_outer[k]];
}
