#include "model/mcmc_common.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/hostGuard.h"
#include "core/packedIndex.h"
#include "dist/Mvtdist3.h"
#include "gspline/Random2.h"
#include "model/ll_poisson.h"
#include "model/obsBlocks.h"

namespace mcmc_common {

namespace {

// Diagonal repairs of a proposal precision that is not positive definite.
const int maxRepair = 10;
const double repairStep = 0.01;

// Below this log acceptance ratio a proposal is rejected without a draw.
const double logAcceptFloor = -115.0;

// A += P for packed A of order d; P holds d diagonal values or a packed matrix.
void addPrecision(double* A, const double* P, const bool& diagPrior, const int& d) {
  // For d = 3 the diagonal form of P holds 3 values and the packed form 6; a wrong flag would
  // misread the array.
  if (diagPrior) {
    Vek_BLAS_LAPACK::ALT_addb2diag(A, P, d);
  } else {
    const int lengthP = d * (d + 1) / 2;
    for (int k = 0; k < lengthP; k++) A[k] += P[k];
  }
}

}  // namespace

// Accepts with probability min(1, exp(logA)), since an Exp(1) variate is distributed as -log of a
// uniform: logA = -0.5 is accepted about 61% of the time. The two early returns use no random
// number, so changing the floor alters the random stream. A NaN logA fails every comparison and is
// rejected.
bool acceptProposal(const double& logA) {
  if (logA < logAcceptFloor) return false;
  if (logA >= 0) return true;
  return exp_rand() > -logA;
}

// Uses d normals in index order; a caller that passes zGiven instead must supply d values.
void drawProposalCL(double* z, const int& d) {
  for (int j = 0; j < d; j++) z[j] = Rf_rnorm(0, 1);
}

void drawProposalPoiss(double* z, const int& d) {
  for (int j = 0; j < d; j++) z[j] = norm_rand();
}

// Any status other than kInfiniteLL is reported as a failed factorisation, so this is meant for
// failing outcomes alone.
void failStepCL(const char* caller, int status) {
  if (status == kInfiniteLL)
    errorRFile(caller, "Trap in update_reg_gamermanCL. Infinite log-likelihood encountered.");
  errorRFile(caller,
             "Trap in update_reg_gamermanCL. Not possible to make the proposal variance "
             "matrix positive definite.");
}

// The log-likelihood and coefficients are printed just for the factorisation failure, where they
// are the current state's values.
void failStepPoiss(const char* caller, int status, double loglik, const double* Theta, int d) {
  if (status == kInfiniteLL)
    errorRFile(caller, "Trap in update_reg_gamermanPoiss. Infinite log-likelihood encountered.");
  Host::print("\nLog-likelihood = %g  \nTheta = ", loglik);
  Vek_BLAS_LAPACK::printArray(Theta, d);
  errorRFile(caller,
             "Trap in update_reg_gamermanPoiss. Not possible to make the proposal variance "
             "matrix positive definite.");
}

// Computes one step without deciding it: Theta stays as it is, loglik receives the value at the
// current state, and the Prop arrays receive the proposed state. U, I, ThetaWork and work are
// overwritten. prob must match Theta on entry, because the first pass takes it as given.
StepOutcome evaluate_reg_gamermanCL(
    double* loglik, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX, double* etaXProp,
    double* etaV, double* etaVProp, double* eta, double* etaProp, double* prob, double* probProp,
    double* work, const double* etaOffset, const double* Theta, double* ThetaProp, const int* y,
    const double* X, const double* V, const int& n, const int& C, const int& p, const int& q,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const MatrixLT<double>* priorInvVarL, const bool& diagPrior, MatrixRect<double>* ThetaWork,
    ll_cumlogit_fn llFS, ll_cumlogit_fn llNR, const double* zGiven, ObsBlocks* blocks) {
  static const int current = llSource::fromProb, newEta = llSource::fromTheta, order2 = 2,
                   addZ = 1, noZ = 0, logd = 1, noConst = 0;
  const int d = p + C * q;
  int anyZero = 0, nAttempt = 0, rank;
  StepOutcome out;

  // One likelihood pass, over blocks of observations where they are split.
  auto pass = [&](ll_cumlogit_fn fn, double* ll, double* eX, double* eV, double* e, double* pr,
                  const double* th, int source) {
    if (!blocks || !blocks->split()) {
      fn(ll, U, I, eX, eV, e, pr, work, &anyZero, etaOffset, th, y, X, V, n, C, p, q, source,
         order2);
      return;
    }
    blocks->run(
        [&](int s, int len, ObsBlocks::Partial& b) {
          // Each block writes to its own partial sums and work space, and its array pointers
          // advance by the width per observation: 1 for etaX, C for etaV, eta and the offsets, C +
          // 1 for prob, p for X and q for V. With C = 2 a block starting at observation 100 begins
          // at element 300 of prob.
          fn(&b.ll, &b.U, &b.I, eX + s, eV + C * s, e + C * s, pr + (C + 1) * s, b.work.aP(),
             &b.anyZero, etaOffset + C * s, th, y + s, X + p * s, V + q * s, len, C, p, q,
             source, order2);
        },
        ll, &anyZero, U->aP(), I->aP(), order2);
  };

  // Current state; the expected information is unavailable once a cell was floored.
  pass(llFS, loglik, etaX, etaV, eta, prob, Theta, current);
  // A current state without a finite log-likelihood gives no valid ratio, so it is reported as a
  // failure.
  if (!R_finite(*loglik)) {
    out.status = kInfiniteLL;
    return out;
  }
  // The second function replaces the log-likelihood, score and information, and recomputes the
  // predictors and probabilities from Theta.
  if (anyZero) pass(llNR, loglik, etaX, etaV, eta, prob, Theta, newEta);

  // Proposal N(Q^{-1} b, Q^{-1}) with Q = I + P and b = I theta + U + Pm: one
  // scoring step of the log posterior.
  Ab2(ThetaWork->aP(), I, Theta);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork->aP(), U->aP(), d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork->aP(), priorWMean, d);
  addPrecision(I->aP(), priorInvVar, diagPrior, d);
  // z shares storage with U, which is possible here because the score has already been added to
  // ThetaWork.
  double* z = U->aP();
  if (zGiven)
    std::copy(zGiven, zGiven + d, z);
  else
    drawProposalCL(z, d);
  rank = chol_solvePD0(I->aP(), I->workP(), d, I->diagIP(), &nAttempt, ThetaWork->aP(),
                       ThetaProp, maxRepair, repairStep, addZ, addZ, z);
  if (rank < d) {
    out.status = kNotPD;
    return out;
  }
  // U holds theta* - mean of the proposal.
  const double logqForward = Mvtdist2::dmvtnorm2(*U, *I, logd, noConst);

  // The packed-prior branch hands U over as work space, so the forward density has to be computed
  // before it. That density also needs the factor in I, which the next likelihood pass overwrites.
  double logPrior, logPriorProp;
  if (diagPrior) {
    logPrior = Mvtdist2::dmvtnorm2b(Theta, priorMean, priorInvVar, d, logd);
    logPriorProp = Mvtdist2::dmvtnorm2b(ThetaProp, priorMean, priorInvVar, d, logd);
  } else {
    logPrior = Mvtdist2::dmvtnorm2a(*U, Theta, priorMean, priorInvVarL, logd);
    logPriorProp = Mvtdist2::dmvtnorm2a(*U, ThetaProp, priorMean, priorInvVarL, logd);
  }

  double llProp;
  pass(llFS, &llProp, etaXProp, etaVProp, etaProp, probProp, ThetaProp, newEta);
  // Unlike at the current state, a non-finite value here sets no failure status; the outcome goes
  // back without a ratio.
  if (!R_finite(llProp)) return out;
  if (anyZero) pass(llNR, &llProp, etaXProp, etaVProp, etaProp, probProp, ThetaProp, newEta);

  // Reverse proposal, built at theta*; its mean goes to U.
  Ab2(ThetaWork->aP(), I, ThetaProp);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork->aP(), U->aP(), d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork->aP(), priorWMean, d);
  addPrecision(I->aP(), priorInvVar, diagPrior, d);
  // Same construction as the forward proposal but without noise, so U receives the mean itself.
  rank = chol_solvePD0(I->aP(), I->workP(), d, I->diagIP(), &nAttempt, ThetaWork->aP(),
                       U->aP(), maxRepair, repairStep, noZ, noZ, static_cast<double*>(nullptr));
  if (rank < d) return out;
  // U becomes the mean minus Theta, the reverse of the forward sign, which does not matter in a
  // quadratic form.
  Vek_BLAS_LAPACK::a_aMinusb(U->aP(), Theta, d);
  const double logqReverse = Mvtdist2::dmvtnorm2(*U, *I, logd, noConst);

  out.status = kDecide;
  out.llProp = llProp;
  // Log posterior at the proposal minus that at the current state, corrected by the reverse minus
  // the forward proposal density. Terms that are equal in both directions cancel.
  out.logA = llProp + logPriorProp + logqReverse - *loglik - logPrior - logqForward;
  return out;
}

void update_reg_gamermanCL(
    int* accept, double* loglik, MatrixRect<double>* U, MatrixLT<double>* I,
    double* etaX, double* etaXProp, double* etaV, double* etaVProp, double* eta,
    double* etaProp, double* prob, double* probProp, double* work,
    const double* etaOffset, double* Theta, double* ThetaProp, const int* y,
    const double* X, const double* V, const int& n, const int& C, const int& p, const int& q,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const MatrixLT<double>* priorInvVarL, const bool& diagPrior,
    MatrixRect<double>* ThetaWork, ll_cumlogit_fn llFS, ll_cumlogit_fn llNR,
    const char* caller, const bool& copyAccepted, ObsBlocks* blocks) {
  *accept = 0;
  const StepOutcome o = evaluate_reg_gamermanCL(
      loglik, U, I, etaX, etaXProp, etaV, etaVProp, eta, etaProp, prob, probProp, work,
      etaOffset, Theta, ThetaProp, y, X, V, n, C, p, q, priorMean, priorWMean, priorInvVar,
      priorInvVarL, diagPrior, ThetaWork, llFS, llNR, nullptr, blocks);
  if (o.status >= kInfiniteLL) failStepCL(caller, o.status);
  // The status is tested first, so a step without a ratio uses no random number for the decision.
  // On rejection loglik already holds the current state's value.
  if (o.status != kDecide || !acceptProposal(o.logA)) return;

  *accept = 1;
  // Without copying, the accepted predictors and probabilities remain in the Prop arrays, and the
  // caller has to take them over from there; Theta and loglik are moved in either case.
  if (copyAccepted) {
    Vek_BLAS_LAPACK::copyArray(etaX, etaXProp, n);
    Vek_BLAS_LAPACK::copyArray(prob, probProp, (C + 1) * n);
    Vek_BLAS_LAPACK::copyArray(etaV, etaVProp, C * n);
    Vek_BLAS_LAPACK::copyArray(eta, etaProp, C * n);
  }
  Vek_BLAS_LAPACK::copyArray(Theta, ThetaProp, p + C * q);
  *loglik = o.llProp;
}

// Follows the same path as the cumulative logit step, with one likelihood function and no
// fallback. The pass at the current state recomputes eta and mu from Theta, so they need not be up
// to date on entry.
StepOutcome evaluate_reg_gamermanPoiss(
    double* loglik, double* U, double* I, double* eta, double* etaProp, double* mu,
    double* muProp, double* Iwork, const double* offset, const double* Theta, double* ThetaProp,
    const int* y, const double* log_y_factor, const double* X, const int& n, const int& d,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const double* priorInvVarL, const bool& diagPrior, double* ThetaWork, const double* zGiven,
    ObsBlocks* blocks) {
  static const int order2 = 2;
  int nAttempt = 0, info = 0;
  StepOutcome out;

  auto pass = [&](double* ll, double* e, double* m, const double* th) {
    if (!blocks || !blocks->split()) {
      Ll_poisson::ll_poisson(ll, U, I, e, m, offset, th, y, log_y_factor, X, n, d, order2);
      return;
    }
    // Poisson blocks have no zero-cell flag, hence the null pointer.
    blocks->run(
        [&](int s, int len, ObsBlocks::Partial& b) {
          Ll_poisson::ll_poisson(&b.ll, b.U.aP(), b.I.aP(), e + s, m + s, offset + s, th, y + s,
                                 log_y_factor + s, X + d * s, len, d, order2);
        },
        ll, nullptr, U, I, order2);
  };

  pass(loglik, eta, mu, Theta);
  if (!R_finite(*loglik)) {
    out.status = kInfiniteLL;
    return out;
  }

  // Proposal in canonical form: Q = I + P, b = I theta + U + Pm.
  c_ALTb(ThetaWork, I, Theta, &d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork, U, d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork, priorWMean, d);
  addPrecision(I, priorInvVar, diagPrior, d);
  // Replaces Q by its Cholesky factor in place; the draw and the forward density below both work
  // from this factor.
  Vek_BLAS_LAPACK::chol_dpptrfPD(I, Iwork, &d, &nAttempt, &maxRepair, &repairStep, &info);
  if (info) {
    out.status = kNotPD;
    return out;
  }
  // U receives the raw normals z = L'(theta* - mean).
  if (zGiven) {
    std::copy(zGiven, zGiven + d, U);
    Mvtdist3::mvnormC2006bFromZ(ThetaProp, U, ThetaWork, I, &d);
  } else {
    Mvtdist3::rmvnormC2006b(ThetaProp, U, ThetaWork, I, &d);
  }
  double logqForward;
  // Evaluated straight from the normals and the factor, so it must precede the packed-prior branch
  // and the next likelihood pass, which overwrite them.
  Mvtdist3::ldmvnorm2006b(&logqForward, U, I, &d);

  double logPrior, logPriorProp;
  if (diagPrior) {
    Mvtdist3::ldmvnorm2007b(&logPrior, Theta, priorMean, priorInvVar, &d);
    Mvtdist3::ldmvnorm2007b(&logPriorProp, ThetaProp, priorMean, priorInvVar, &d);
  } else {
    Mvtdist3::ldmvnorm2007a(&logPrior, U, Theta, priorMean, priorInvVarL, &d);
    Mvtdist3::ldmvnorm2007a(&logPriorProp, U, ThetaProp, priorMean, priorInvVarL, &d);
  }

  double llProp;
  pass(&llProp, etaProp, muProp, ThetaProp);
  if (!R_finite(llProp)) return out;

  // Reverse proposal, built at theta*.
  c_ALTb(ThetaWork, I, ThetaProp, &d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork, U, d);
  Vek_BLAS_LAPACK::a_aPlusb(ThetaWork, priorWMean, d);
  addPrecision(I, priorInvVar, diagPrior, d);
  Vek_BLAS_LAPACK::chol_dpptrfPD(I, Iwork, &d, &nAttempt, &maxRepair, &repairStep, &info);
  if (info) return out;
  double logqReverse;
  // Takes the reverse proposal in canonical form, with b in ThetaWork and the factor in I, so no
  // mean is solved for here.
  Mvtdist3::ldmvnormC2006(&logqReverse, ThetaWork, Theta, I, &d);

  out.status = kDecide;
  out.llProp = llProp;
  out.logA = llProp + logPriorProp + logqReverse - *loglik - logPrior - logqForward;
  return out;
}

void update_reg_gamermanPoiss(
    int* accept, double* loglik, double* U, double* I, double* eta, double* etaProp,
    double* mu, double* muProp, double* Iwork, const double* offset, double* Theta,
    double* ThetaProp, const int* y, const double* log_y_factor, const double* X,
    const int& n, const int& d, const double* priorMean,
    const double* priorWMean, const double* priorInvVar, const double* priorInvVarL,
    const bool& diagPrior, double* ThetaWork, const char* caller, ObsBlocks* blocks,
    bool copyAccepted) {
  *accept = 0;
  const StepOutcome o = evaluate_reg_gamermanPoiss(
      loglik, U, I, eta, etaProp, mu, muProp, Iwork, offset, Theta, ThetaProp, y, log_y_factor,
      X, n, d, priorMean, priorWMean, priorInvVar, priorInvVarL, diagPrior, ThetaWork, nullptr,
      blocks);
  if (o.status >= kInfiniteLL) failStepPoiss(caller, o.status, *loglik, Theta, d);
  if (o.status != kDecide || !acceptProposal(o.logA)) return;

  *accept = 1;
  // Each call touches just its own range of observations, so the ranges can be copied
  // independently of one another.
  auto copy = [&](int s, int len) {
    Vek_BLAS_LAPACK::copyArray(eta + s, etaProp + s, len);
    Vek_BLAS_LAPACK::copyArray(mu + s, muProp + s, len);
  };
  if (copyAccepted && blocks)
    blocks->map(n, copy);
  else if (copyAccepted)
    copy(0, n);
  Vek_BLAS_LAPACK::copyArray(Theta, ThetaProp, d);
  *loglik = o.llProp;
}

// The full conditional has precision Q = N D + P and canonical mean N D bMean + Pm. With N = 10, D
// = 2, bMean = 1.5, P = 1 and Pm = 0 this gives Q = 21, a right side of 30 and a mean of 30 / 21 =
// 1.43.
void update_norm_mean1(double* mean, MatrixLT<double>* Q, MatrixRect<double>* z,
                       MatrixRect<double>* rhs, const double* bMean, const double* D,
                       const double* priorWMean, const double* priorInvVar,
                       const bool& diagPrior, const int& N, const int& dim,
                       const char* caller) {
  static const int addZ = 1, solveZ = 0;
  const int lengthQ = dim * (dim + 1) / 2;
  double* q = Q->aP();

  // Data part: precision N D, canonical mean N D bMean (nothing without data,
  // where bMean is undefined).
  if (N > 0) {
    for (int k = 0; k < lengthQ; k++) q[k] = N * D[k];
    // Q must still hold the data precision alone here; the prior part is added to both sides
    // afterwards.
    Ab2(rhs->aP(), Q, bMean);
  } else {
    // With no data the draw comes from the prior, so Q and the right side start from zero.
    for (int k = 0; k < lengthQ; k++) q[k] = 0.0;
    for (int j = 0; j < dim; j++) rhs->aP()[j] = 0.0;
  }
  addPrecision(q, priorInvVar, diagPrior, dim);
  Vek_BLAS_LAPACK::a_aPlusb(rhs->aP(), priorWMean, dim);

  double* zz = z->aP();
  for (int j = 0; j < dim; j++) zz[j] = Rf_rnorm(0, 1);
  // Factorises q in place, solves for the mean and adds the noise built from zz, so mean receives
  // the draw itself.
  const int rank = chol_solve0(q, Q->workP(), dim, Q->diagIP(), rhs->aP(), mean, addZ, solveZ, zz);
  if (rank < dim)
    errorRFile(caller, "Trap in update_norm_mean1. Variance matrix of the full conditional is not PD.");
}

void update_norm_invvar_wishart(double* D, MatrixLT<double>* S, double* work1,
                                double* work2, const double* b, const double* mu,
                                const double* priorDF, const double* priorInvScale,
                                const int& N, const int& dim, const char* /*caller*/) {
  static const int invScaleGiven = 1;
  NSampleVar(S, work1, b, mu, N);
  double* s = S->aP();
  const int lengthS = dim * (dim + 1) / 2;
  // The prior inverse scale adds to the data's sums of squares and products about mu, and the sum
  // goes to the sampler as an inverse scale. Degrees of freedom add likewise: 50 effects and a
  // prior value of 3 give 53.
  for (int k = 0; k < lengthS; k++) s[k] += priorInvScale[k];
  const double nu = N + *priorDF;
  Mvtdist3::rwishart3(D, work2, &nu, s, &dim, invScaleGiven);
}

// Handles each dimension separately: the precision is gamma with shape (N - 1) / 2 and rate SS /
// 2, truncated below at the given limit. N = 11 and a sum of squares of 8 give shape 5 and rate 4.
// The shape is positive from N = 2 on.
void update_norm_invvar_sduniform(double* D, double* SS, const double* b, const double* mu,
                                  const double* lower, const int& N, const int& dim,
                                  const char* /*caller*/) {
  static const int one = 1;
  for (int k = 0; k < dim; k++) SS[k] = 0.0;
  for (int i = 0; i < N; i++) {
    const double* bi = b + i * dim;
    for (int k = 0; k < dim; k++) {
      const double dev = bi[k] - mu[k];
      SS[k] += dev * dev;
    }
  }

  const double shape = (N - 1) / 2.0;
  for (int k = 0; k < dim; k++) {
    // From here SS holds the gamma rate instead of the sum of squares.
    SS[k] /= 2;
    double* Dkk = D + packedDiag(k, dim);
    // Writes the diagonal element alone; the off-diagonal elements of D keep whatever the caller
    // put there.
    Random::rltruncGamma(Dkk, &shape, SS + k, lower + k, &one);
  }
}

}  // namespace mcmc_common
