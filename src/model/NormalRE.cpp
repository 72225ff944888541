/*
 * Holds the normal distribution of the cluster random effects and hands its state to the Gibbs
 * updates. The cluster sizes and the moments are set up independently, but the starting effects
 * need both, because they use the cluster count, the mean and the work matrices allocated with the
 * moments. The inverse variance is kept in three forms, as itself, as its Cholesky factor and as
 * its inverse, and the two inversion methods rebuild the last from either of the others. The mean
 * and inverse-variance steps pass the members one by one to the stateless functions of
 * mcmc_Random, with the score and information areas as scratch.
 */
#include "model/NormalRE.h"

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "model/mcmc_Random.h"

namespace {

// The off-diagonal elements of a packed matrix set to 0.
inline void keepDiagonal(MatrixLT<double>* A) {
  // The lower triangle is packed by columns, so element (i, j) lies i - j places after the
  // diagonal element of column j. For n = 3 the diagonals are at 0, 3 and 5, and the loops clear
  // 1, 2 and 4.
  const int n = A->nrow();
  double* a = A->aP();
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) a[A->diagIP()[j] + i - j] = 0.0;
}

[[noreturn]] void badPriorCode(const char* className) {
  errorRf(1, "Error in %s: %s::%s(...), incorrect mean_ivarPrior argument", className, className,
          className);
}

}  // namespace

void NormalRE::setClusters(const int& N, const int* ni, const char* className) {
  _N = N;
  // Without clusters ni is not read, and the sizes, their maximum and their sum keep their
  // defaults.
  if (N <= 0) return;
  static const int columnMajor = 0;
  _ni = MatrixRect<int>(1, N, ni, columnMajor);
  if (_ni.anyNonNeg())
    errorRf(1, "Error in %s: %s::%s(...), N > 0 & any ni <= 0", className, className, className);
  _maxni = _ni.max();
  _n = _ni.sum();
}

void NormalRE::buildMoments(const double* meanInvVar, const Prior& prior, const char* className) {
  static const int columnMajor = 0, packed = 0, elementwise = 1, noHeader = 0;
  static const int keepTransformed = 0;  // cholesky0: the factor also when rank-deficient
  static const int inverseOfMatrix = 0;  // chinv0: the inverse of L L'
  const int nTheta = _nTheta;

  _ThetaBar = MatrixRect<double>(1, nTheta);
  _ThetaProp = MatrixRect<double>(1, nTheta);
  _ThetaWork = MatrixRect<double>(1, nTheta);

  const double* REMeanPrior = prior.mean;
  const double* REInvVarPrior = prior.invVar;
  _REMean = MatrixRect<double>(1, nTheta, meanInvVar, columnMajor);
  // For nTheta = 2, meanInvVar[0..1] are the means and meanInvVar[2..4] the packed lower triangle.
  _REInvVar = MatrixLT<double>(nTheta, meanInvVar + nTheta, packed);
  _prior_for_REMean = prior.meanCode;
  _prior_for_REInvVar = prior.invVarCode;
  // Independent priors on the components: the precision is diagonal.
  if (_prior_for_REInvVar == 2 || _prior_for_REInvVar == 3) keepDiagonal(&_REInvVar);

  // The factor is taken from a copy because cholesky0 works in place, and only after the
  // off-diagonals were cleared, so that matrix, factor and inverse describe the same distribution.
  _REInvVarL = _REInvVar;
  const int rank = cholesky0(_REInvVarL.aP(), _REInvVarL.workP(), nTheta,
                             _REInvVarL.diagIP(), keepTransformed);
  if (rank < nTheta) {
    Host::print("WARNING: %s: %s::%s(...), supplied _REInvVar is not of full rank\n", className,
                className, className);
    Host::print("_REInvVar:\n");
    _REInvVar.print(noHeader);
  }
  // Starts from the factor, not from the matrix: chinv0 overwrites a Cholesky factor with the
  // inverse of the matrix it belongs to.
  _REVar = _REInvVarL;
  chinv0(_REVar.aP(), _REVar.workP(), nTheta, _REVar.diagIP(), inverseOfMatrix);

  _REWMean = MatrixRect<double>(1, nTheta);
  Ab2(_REWMean.aP(), &_REInvVar, _REMean.aP());
  _U = MatrixRect<double>(1, nTheta);
  _I = MatrixLT<double>(nTheta);

  switch (_prior_for_REMean) {
    // A fixed mean has no prior, yet the three matrices get their full size so that updateMean()
    // can pass them whatever the code.
    case 0:
      _REMeanPriorMean = MatrixRect<double>(1, nTheta);
      _REMeanPriorInvVar = MatrixRect<double>(1, nTheta);
      _REMeanPriorWMean = MatrixRect<double>(1, nTheta);
      break;
    case 1:
      _REMeanPriorMean = MatrixRect<double>(1, nTheta, REMeanPrior, columnMajor);
      _REMeanPriorInvVar = MatrixRect<double>(1, nTheta, REMeanPrior + nTheta, columnMajor);
      _REMeanPriorWMean =
          MatrixRect<double>(1, nTheta, REMeanPrior, REMeanPrior + nTheta, elementwise);
      break;
    default:
      badPriorCode(className);
  }

  _REInvVarPriorInvScale = MatrixLT<double>(nTheta);
  switch (_prior_for_REInvVar) {
    case 0:
      _REInvVarPriorDF = MatrixRect<double>(1, 1);
      break;
    case 1:
      _REInvVarPriorDF = MatrixRect<double>(1, 1, REInvVarPrior, columnMajor);
      // The degrees of freedom take the first place, so the packed inverse scale starts at offset
      // 1.
      _REInvVarPriorInvScale = MatrixLT<double>(nTheta, REInvVarPrior + 1, packed);
      break;
    case 2:  // upper limits S_j of the standard deviations, stored as 1/S_j^2
      _REInvVarPriorDF = MatrixRect<double>(1, 1);
      // The values fill the first nTheta stored places, not the diagonal positions of the packed
      // matrix. A limit of 2 is stored as 0.25; a limit of 0 would give an infinite value.
      for (int j = 0; j < nTheta; j++)
        _REInvVarPriorInvScale.aP()[j] = 1.0 / (REInvVarPrior[j] * REInvVarPrior[j]);
      break;
    case 3:  // gamma shapes, then rates
      _REInvVarPriorDF = MatrixRect<double>(1, nTheta, REInvVarPrior, columnMajor);
      std::copy(REInvVarPrior + nTheta, REInvVarPrior + 2 * nTheta,
                _REInvVarPriorInvScale.aP());
      break;
    default:
      badPriorCode(className);
  }

  _work2 = MatrixRect<double>(1, 2 * nTheta * nTheta);
  _work3 = MatrixRect<double>(1, 4 * nTheta);
}

void NormalRE::startEffects(const double* theta) {
  static const int columnMajor = 0, rowMeans = 1;
  _Theta = MatrixRect<double>(_nTheta, _N, theta, columnMajor);
  _Theta.mean(_ThetaBar.aP(), rowMeans);
  // The copy gives the work matrix its nTheta x N size before its bare pointer is passed on.
  _ThetaCentred = _Theta;
  NSampleVar(&_I, _ThetaCentred.aP(), _Theta.aP(), _REMean.aP(), _N);
}

int NormalRE::invert_REInvVar() {
  static const int inverseOfMatrix = 0;  // chol_inv0: the inverse of L L'
  // The decomposition runs in place on _REVar, which leaves _REInvVar intact. The copy relies on
  // buildMoments() having given both the same order.
  std::copy(_REInvVar.aP(), _REInvVar.aP() + _REInvVar.length(), _REVar.aP());
  return chol_inv0(_REVar.aP(), _REVar.workP(), _nTheta, _REVar.diagIP(),
                   inverseOfMatrix, static_cast<double*>(nullptr));
}

// Saves the decomposition, but is right only while _REInvVarL belongs to the present _REInvVar.
void NormalRE::invert_REInvVarFromL() {
  static const int inverseOfMatrix = 0;  // chinv0: the inverse of L L'
  std::copy(_REInvVarL.aP(), _REInvVarL.aP() + _REInvVarL.length(), _REVar.aP());
  chinv0(_REVar.aP(), _REVar.workP(), _nTheta, _REVar.diagIP(), inverseOfMatrix);
}

void NormalRE::updateMean() {
  mcmc_Random::updateMeanRE1(&_REMean, &_ThetaBar, &_ThetaWork, &_U, &_I, &_Theta, &_REInvVar,
                             &_REMeanPriorWMean, &_REMeanPriorInvVar, _prior_for_REMean,
                             _nTheta, _N);
}

// The matrix and its factor are both handed over for updating, whereas _REVar is not, so it keeps
// its earlier value until one of the inversion methods is called.
void NormalRE::updateInvVar() {
  mcmc_Random::updateInvVarRE1(&_REInvVar, &_REInvVarL, &_ThetaCentred, &_U, &_I, &_work2,
                               &_Theta, &_REMean, &_REInvVarPriorDF, &_REInvVarPriorInvScale,
                               _prior_for_REInvVar, _nTheta, _N);
}
