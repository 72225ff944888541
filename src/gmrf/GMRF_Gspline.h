// Penalised log-likelihood of G-spline log-weights a (K values) under a GMRF
// difference prior, given allocation counts N_k (n = sum N_k):
//
//   l(a) = sum_k N_k a_k - n log sum_k exp(a_k) + lambda P(a),
//   P(a) = -1/2 sum_j (Delta_order a)_j^2,
//
// its gradient and negative Hessian in the K - 1 free coordinates (see
// GMRF_Gspline_Util.h for the constraint), a Newton-Raphson maximiser, and
// the Metropolis-Hastings update of (lambda, a) with its MCMC entry.
//
// Smoothing parameter, gamma prior (shape, rate): the Gibbs draw uses shape
// (r + 1)/2 + shape with r = K - order. That is the exact full conditional
// under a gamma prior with shape + 1/2 (half a unit above the stated shape):
// the sampler is valid for that prior, and calibrations must use it. The
// joint scale proposal's acceptance ratio uses that full conditional's
// density, exponent (r + 1)/2 + shape - 1, so both proposals target the same
// posterior.
#ifndef MORVEX_GMRF_GMRF_GSPLINE_H
#define MORVEX_GMRF_GMRF_GSPLINE_H

namespace GMRF_Gspline {

// A fixed quadratic term -kappa/2 a'P a added to the prior of the
// log-weights, not scaled by lambda (P packed lower triangle of K x K, by
// columns as Q); P null: none. It enters l(a), its gradient and negative
// Hessian, the normal approximations and the acceptance ratio; the draw of
// lambda is unchanged (the term holds no lambda).
struct FixedTerm {
  const double* P = nullptr;
  double kappa = 0.0;
};

// Scratch of ll2 (K + K(K+1)/2), of ML_est and of update.
int workLength_ll2(int K);
int workLength_ML_est(int K);
int workLength_update(int K);

void ll0(double* ll, const double* a, const int* N, const double* lambda,
         const double* sumexpa, const double* penalty, const int* K, const int* n,
         const FixedTerm* extra = nullptr);
void ll1(double* ll, double* grad, const double* a, const int* N, const double* lambda,
         const double* sumexpa, const double* penalty, const double* Qa, const double* w,
         const int* constraint, const int* iref, const int* K, const int* n,
         const FixedTerm* extra = nullptr);
void ll2(double* ll, double* grad, double* H, double* work, const double* a, const int* N,
         const double* lambda, const double* sumexpa, const double* penalty, const double* Qa,
         const double* w, const double* Q, const int* order, const int* constraint,
         const int* iref, const int* K, const int* n, const FixedTerm* extra = nullptr);

// err: 0 converged, 1 maxiter reached, 2 step halving failed, 3 singular
// Hessian, 4 non-finite start. work: workLength_ML_est(K) values.
void ML_est(double* ll, double* grad, double* H, double* a, double* work, int* iter, int* err,
            const int* N, const double* lambda, const double* Q, const int* order, const int* D,
            const int* constraint, const int* iref, const int* K, const int* n,
            const int* maxiter, const double* eps, const FixedTerm* extra = nullptr);

// One update of lambda then a. work1 holds workLength_update(K) values;
// work2 and work3 are not used (kept for the interface) and may be null.
void update(int* accept, double* a, double* lambda, double* expa, double* sumexpa, double* w,
            double* minw, double* Da, double* Qa, double* penalty, double* work1,
            double* work2, double* work3, const int* N, const int* prior_for_lambda,
            const double* lambdaPrior, const double* scalePar, const double* Q,
            const int* order, const int* D, const double* eps, const int* constraint,
            const int* iref, const int* K, const int* n, const int* scaleProposal,
            const FixedTerm* extra = nullptr);

}  // namespace GMRF_Gspline

extern "C" {
void mcmc_GMRF_Gspline(int* accept, double* a, double* w, double* lambda, int* iter, int* N,
                       int* prior_for_lambda, double* lambdaPrior, double* F, int* order,
                       int* constraint, int* iref, int* K, int* n, int* scaleProposal,
                       int* control);
}

#endif
