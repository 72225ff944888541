// Gibbs and Metropolis-Hastings steps shared by every block of the models:
// the regression updates with a one-step scoring proposal (cumulative logit,
// Poisson) and the Gibbs steps for the mean and the precision of normal
// vectors. The functions own no storage: every scratch array belongs to the
// calling model object and is reused, so nothing here allocates. They draw
// from the host's random-number stream, which the entry frame has loaded; the
// order of the draws is fixed and documented at each function.
//
// Symmetric matrices are packed lower triangles. `caller` names the calling
// member in messages only.
#ifndef MORVEX_MODEL_MCMC_COMMON_H
#define MORVEX_MODEL_MCMC_COMMON_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/ll_function.h"

class ObsBlocks;

namespace mcmc_common {

// What a regression step found before its decision: decide on logA; reject
// without a draw; or a failure (failStep reports it).
enum StepStatus { kDecide = 0, kReject = 1, kInfiniteLL = 2, kNotPD = 3 };
struct StepOutcome {
  int status = kReject;
  double logA = 0.0, llProp = 0.0;
};

// Metropolis-Hastings decision; an exponential is drawn only when it matters
// (-115 <= logA < 0).
bool acceptProposal(const double& logA);

// One Metropolis-Hastings step for d = p + C q cumulative-logit coefficients
// under the prior N(m, P^{-1}). The proposal is the normal approximation after
// one scoring step from Theta; the reverse proposal is rebuilt at ThetaProp.
// On entry etaX, etaV, eta and prob are those of Theta with this offset (prob
// is not recomputed). Prior: diagPrior true - priorInvVar holds the d diagonal
// precisions; false - priorInvVar is packed P and priorInvVarL its Cholesky
// factor. llFS gives the expected information (ll_cumlogitFS2); llNR, the
// observed one (ll_cumlogitNR2), is used where a cell probability was floored
// to 0. Draws: d normals (index order), then one exponential unless
// log A >= 0 or log A < -115. On rejection the current state (Theta, loglik
// at Theta, etaX, etaV, eta, prob) is the one evaluated at entry; U, I and
// ThetaWork are scratch in every case. On acceptance the accepted state is
// copied into the current arrays when copyAccepted, otherwise left in the
// proposal arrays for the caller to swap in (Theta and *loglik are always
// updated). An infinite log-likelihood or a proposal precision beyond repair
// stops the run at theta and only rejects at theta*. blocks (optional): the
// likelihood passes split over blocks of observations (ObsBlocks).
void update_reg_gamermanCL(
    int* accept, double* loglik, MatrixRect<double>* U, MatrixLT<double>* I,
    double* etaX, double* etaXProp, double* etaV, double* etaVProp, double* eta,
    double* etaProp, double* prob, double* probProp, double* work,
    const double* etaOffset, double* Theta, double* ThetaProp, const int* y,
    const double* X, const double* V, const int& n, const int& C, const int& p, const int& q,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const MatrixLT<double>* priorInvVarL, const bool& diagPrior,
    MatrixRect<double>* ThetaWork, ll_cumlogit_fn llFS, ll_cumlogit_fn llNR,
    const char* caller, const bool& copyAccepted = true, ObsBlocks* blocks = nullptr);

// The deterministic part of update_reg_gamermanCL, up to its decision: the
// state at Theta (*loglik), the proposal (ThetaProp and the proposal arrays)
// and logA. z: the d standard normals of the proposal, drawn here with
// Rf_rnorm(0, 1) when null (no R call otherwise, so that it can run on a
// worker thread). blocks: the passes split into blocks of observations.
StepOutcome evaluate_reg_gamermanCL(
    double* loglik, MatrixRect<double>* U, MatrixLT<double>* I, double* etaX, double* etaXProp,
    double* etaV, double* etaVProp, double* eta, double* etaProp, double* prob, double* probProp,
    double* work, const double* etaOffset, const double* Theta, double* ThetaProp, const int* y,
    const double* X, const double* V, const int& n, const int& C, const int& p, const int& q,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const MatrixLT<double>* priorInvVarL, const bool& diagPrior, MatrixRect<double>* ThetaWork,
    ll_cumlogit_fn llFS, ll_cumlogit_fn llNR, const double* z, ObsBlocks* blocks);

// The d standard normals of one cumulative-logit proposal, as the step draws them.
void drawProposalCL(double* z, const int& d);

// The same step for d Poisson coefficients (log link, offset), with the same
// draws, decision, failures and blocks. U (d), I and Iwork (packed d) are scratch;
// priorInvVarL is the packed factor of P (used only when diagPrior is false).
// copyAccepted false: an accepted proposal's eta and mu stay in etaProp and
// muProp (full length), for the caller to swap in.
void update_reg_gamermanPoiss(
    int* accept, double* loglik, double* U, double* I, double* eta, double* etaProp,
    double* mu, double* muProp, double* Iwork, const double* offset, double* Theta,
    double* ThetaProp, const int* y, const double* log_y_factor, const double* X,
    const int& n, const int& d, const double* priorMean,
    const double* priorWMean, const double* priorInvVar, const double* priorInvVarL,
    const bool& diagPrior, double* ThetaWork, const char* caller, ObsBlocks* blocks = nullptr,
    bool copyAccepted = true);

// The deterministic part of update_reg_gamermanPoiss, as evaluate_reg_gamermanCL;
// z: the d standard normals (norm_rand) drawn here when null.
StepOutcome evaluate_reg_gamermanPoiss(
    double* loglik, double* U, double* I, double* eta, double* etaProp, double* mu,
    double* muProp, double* Iwork, const double* offset, const double* Theta, double* ThetaProp,
    const int* y, const double* log_y_factor, const double* X, const int& n, const int& d,
    const double* priorMean, const double* priorWMean, const double* priorInvVar,
    const double* priorInvVarL, const bool& diagPrior, double* ThetaWork, const double* z,
    ObsBlocks* blocks);

// The d standard normals of one Poisson proposal, as the step draws them.
void drawProposalPoiss(double* z, const int& d);

// Reports a failure of a step (status kInfiniteLL or kNotPD) as the updates
// do; Poisson: with the log-likelihood and Theta at which it failed. Never
// returns.
[[noreturn]] void failStepCL(const char* caller, int status);
[[noreturn]] void failStepPoiss(const char* caller, int status, double loglik,
                                const double* Theta, int d);

// mean ~ full conditional of the common mean of N vectors N(mean, D^{-1}) with
// average bMean, under the prior with weighted mean priorWMean = P m and
// precision priorInvVar (dim diagonal values or packed). Draws: dim normals.
// bMean is not read when N = 0 (the draw then comes from the prior).
void update_norm_mean1(double* mean, MatrixLT<double>* Q, MatrixRect<double>* z,
                       MatrixRect<double>* rhs, const double* bMean, const double* D,
                       const double* priorWMean, const double* priorInvVar,
                       const bool& diagPrior, const int& N, const int& dim,
                       const char* caller);

// D ~ Wishart(N + priorDF, (priorInvScale + sum (b_i - mu)(b_i - mu)')^{-1}),
// the full conditional of the precision of N vectors b (vector after vector).
// S is scratch of order dim, work1 N dim values, work2 2 dim^2 values.
// Draws: the Bartlett factor column by column (chi-square, then normals).
void update_norm_invvar_wishart(double* D, MatrixLT<double>* S, double* work1,
                                double* work2, const double* b, const double* mu,
                                const double* priorDF, const double* priorInvScale,
                                const int& N, const int& dim, const char* caller);

// Diagonal of D (packed; off-diagonal elements untouched): D(k, k) ~ Gamma with
// shape (N - 1)/2 and rate SS_k / 2 truncated to values above lower[k], the
// full conditional of 1/sigma_k^2 when sigma_k ~ U(0, S_k), lower[k] = 1/S_k^2.
// SS is scratch of dim values (it ends holding the rates).
void update_norm_invvar_sduniform(double* D, double* SS, const double* b, const double* mu,
                                  const double* lower, const int& N, const int& dim,
                                  const char* caller);

}  // namespace mcmc_common

#endif
