// Gaussian Markov random fields built from difference operators.
//
// A field of dimension na has mean mu (0 when not given) and precision
// Q = L L', L the packed lower Cholesky factor. It may be conditioned on one
// linear constraint A x = e (nc = 1; e is 0 when not given): draws are
// corrected by kriging, x - U'(A x - e), and the density of x given A x = e is
// pi(x) pi(Ax | x) / pi(Ax = e). Only nc = 0 and nc = 1 are supported.
//
// logConst (normalising terms, computed once per parameter set):
//   [0] sum log L(i,i) (= 1/2 log|Q|), [1] (nc - na) log sqrt(2 pi),
//   [2] -log sqrt(A Q^-1 A'), [3] -t^2/2, t = (A mu - e)/sqrt(A Q^-1 A'),
//   [4] (eigen form only) sum of log lambda^-1/2 over the non-zero eigenvalues
//   of the constrained covariance.
//
// The scale distribution on [1/F, F] (F > 1) has density (1 + 1/tau)/c,
// c = F - 1/F + 2 log F; scalePar = (1/F, F, log F, c, 1/F - log F, log F + F).
#ifndef MORVEX_GMRF_GMRF_H
#define MORVEX_GMRF_GMRF_H

namespace GMRF {

const double kLogSqrt2Pi = 0.9189385332046728;

// Sizes of the scratch the functions below need.
int workLength_inputArgs(int na, int nc);   // rGMRF_inputArgs, dGMRF_inputArgs
int workLength_rdGMRF(int na, int nc);      // log_density_Ax_x, rGMRF, dGMRF
int workLength_dGMRF2inputArgs(int na, int nc);

void log_density_Ax_x(double* value, const double* A, const int* na, const int* nc,
                      double* work);
void rGMRF_inputArgs(double* logConst, double* U, const double* mu, const double* L,
                     const double* A, const double* e, const int* na, const int* nc,
                     const int* muGiven, const int* eGiven, double* work);
void dGMRF_inputArgs(double* logConst, double* s, double* U, const double* mu, const double* L,
                     const double* A, const double* e, const int* na, const int* nc,
                     const int* muGiven, const int* eGiven, double* work);
void rGMRF(double* x, double* logdens, const double* mu, const double* L,
           const double* logConst, const double* A, const double* e, const double* U,
           const double* logAx, const int* na, const int* nc, const int* muGiven,
           const int* eGiven, double* work);
void dGMRF(double* value, const double* x, const int* unlog, const double* mu, const double* L,
           const double* logConst, const double* logAx, const int* na, const int* nc,
           const int* muGiven, double* work);
// Eigenvalues of the constrained covariance beyond the first nc that round to
// <= 0 are zero eigenvalues as well: their directions are left out of Vstar
// and of logConst[4], and logConst[1] counts them with the constrained ones.
void dGMRF2_inputArgs(double* logConst, double* muStar, double* Vstar, const double* mu,
                      const double* L, const double* A, const double* e, const int* na,
                      const int* nc, const int* muGiven, const int* eGiven, double* work);
void dGMRF2(double* value, const double* x, const int* unlog, const double* mu, const double* L,
            const double* logConst, const double* muStar, const double* Vstar, const int* na,
            const int* nc, const int* muGiven, double* work);

void dscale_norm_const(const double F, double* scalePar);
void dscale(const double tau, double* value, double* d1, double* d2, const double* scalePar,
            const int* ipar, const int& what);
void rscale(double* tau, const double* scalePar);

}  // namespace GMRF

extern "C" {
void diff(double* x, const int* order, const int* na);
void tdiff(double* tDx, const double* x, const int* D, const int* order, const int* na);
void diff_operator(int* D, const int* order);
void Q_matrix(double* Q, const int* order, const int* na);

// Host forms registered under the plain names (checks in the entry frame).
void diff_host(double* x, int* order, int* na);
void tdiff_host(double* tDx, double* x, int* D, int* order, int* na);
void diff_operator_host(int* D, int* order);
void Q_matrix_host(double* Q, int* order, int* na);

void rGMRFR(double* x, double* logdens, double* mu, double* L, double* A, double* e, int* na,
            int* nc, int* nsample, int* muGiven, int* eGiven);
void dGMRFR(double* value, double* x, int* unlog, double* mu, double* L, double* A, double* e,
            int* na, int* nc, int* nx, int* muGiven, int* eGiven);
void dGMRF2R(double* value, double* muStar, double* Vstar, double* x, int* unlog, double* mu,
             double* L, double* A, double* e, int* na, int* nc, int* nx, int* muGiven,
             int* eGiven);
void rscaleR(double* tau, int* n, double* F);
}

#endif
