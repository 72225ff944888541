/*
 * Samples from and evaluates Gaussian Markov random fields given by a packed Cholesky factor L of
 * the precision Q = LL', optionally under a linear constraint Ax = e, and builds difference
 * operators and their penalty matrices. Work is split in two: the inputArgs functions compute
 * constants once, and the samplers and densities reuse them for each vector. logConst, U and the
 * work block carry those results, so setup and evaluation must get the same L, A, e and flags. A
 * separate pair of functions draws a scale factor by inverting its distribution function.
 */
#include "gmrf/GMRF.h"

#include <R.h>
#include <Rmath.h>

#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gmrf/hostForm.h"

namespace {

// Values below 1e-50, zero and negatives included, give minus infinity; NaN passes through as NaN.
inline double logGuarded(double v) { return v < 1e-50 ? R_NegInf : std::log(v); }

// sum log L(i, i) of a packed lower factor of order n.
double logDiagSum(const double* L, int n) {
  // In packed storage column i holds n - i values, so the diagonal of an order 3 factor sits at
  // offsets 0, 3 and 5. The sum equals half the log determinant of Q.
  double s = 0.0;
  const double* d = L;
  for (int i = 0; i < n; i++) {
    s += logGuarded(*d);
    d += n - i;
  }
  return s;
}

// -1/2 ||L'(x - mu)||^2; work holds na values.
double halfQuadForm(const double* x, const double* mu, const double* L, int na, int muGiven,
                    double* work) {
  // With Q = LL' the squared length of L'(x - mu) is the quadratic form (x - mu)'Q(x - mu). x is
  // copied so that the caller's vector survives.
  for (int i = 0; i < na; i++) work[i] = muGiven ? x[i] - mu[i] : x[i];
  a_tLa(work, L, &na);
  double ss = 0.0;
  for (int i = 0; i < na; i++) ss += work[i] * work[i];
  return -0.5 * ss;
}

inline double unlogged(double v, int unlog) { return unlog ? guardedExp(v) : v; }

// The upper limit na - 1 leaves at least one difference to compute.
void checkOrder(const char* name, int order, int na) {
  if (order < 0 || order > na - 1) {
    Host::printErr("%s:  order=%d,  na=%d\n", name, order, na);
    errorRf(1, "Error in GMRF: %s, order must be >= 0 & <= na-1", name);
  }
}


using gmrfHost::plainHost;


// Checks shared by the three field entries.
void checkField(const argCheck::Entry& e, int na, int nc, int nvec, const char* nvecName) {
  // Limits the host to 0 or 1 constraints, since the setup function raises an error for more. The
  // lengths are checked here before the entries form them in int.
  argCheck::atLeast(e, "the dimension", na, 1, "na");
  argCheck::inRange(e, "the number of constraints", nc, 0, 1, "nc");
  argCheck::atLeast(e, "the number of vectors", nvec, 0, nvecName);
  argCheck::lengthsFit(e, {{"the length na*na", argCheck::product({na, na}), "na"},
                           {"the length of the vectors", argCheck::product({nvec, na}), nvecName},
                           {"the packed length of L", argCheck::packedLength(na), "na"}});
}

}  // namespace

namespace GMRF {

int workLength_inputArgs(int, int) { return 2; }

// One buffer serves three uses in turn: nc*nc values for AA', 2 for the setup and na for the
// quadratic form. For na = nc = 1 the setup decides, hence the minimum of 2.
int workLength_rdGMRF(int na, int nc) {
  int w = na;
  if (nc * nc > w) w = nc * nc;
  return w < 2 ? 2 : w;
}

// The terms follow the layout carved out in dGMRF2_inputArgs: 2 setup values, U, the eigenvalues,
// the eigenvectors, the eigenvalue work space and the packed covariance. A change there must be
// matched here.
int workLength_dGMRF2inputArgs(int na, int nc) {
  return 2 + nc * na + na + na * na + 3 * na + na * (na + 1) / 2;
}

// Gives -1/2 log |AA'|, the log density of Ax given x. The log diagonal of the Cholesky factor
// already sums to half the log determinant, so no factor 1/2 appears. For A = (1, 1, 1, 1), AA' is
// 4, its factor 2 and the result -log 2.
void log_density_Ax_x(double* value, const double* A, const int* na, const int* nc,
                      double* work) {
  if (*nc == 0) {
    *value = 0.0;
    return;
  }
  C_AtB(work, A, A, nc, na, nc);
  int info = 0;
  chol_dpotrf(work, nc, &info);
  if (info) errorR("Error in GMRF: log_density_Ax_x(). Constraints in A are linearly dependent.");
  double s = 0.0;
  for (int i = 0; i < *nc; i++) s += logGuarded(work[i * (*nc) + i]);
  *value = -s;
}

// Fills the terms of log p(x) + log p(Ax | x) - log p(Ax). logConst[0] is half the log determinant
// of Q, [1] the power of 2 pi, [2] and [3] the log scale and exponent of p(Ax). On return U holds
// the solution of Q U = A' and s the standard deviation of Ax.
void dGMRF_inputArgs(double* logConst, double* s, double* U, const double* mu, const double* L,
                     const double* A, const double* e, const int* na, const int* nc,
                     const int* muGiven, const int* eGiven, double* work) {
  const int n = *na;
  logConst[0] = logDiagSum(L, n);
  if (*nc == 0) {
    logConst[1] = -n * kLogSqrt2Pi;
    // Without a constraint U and work are left untouched, so U may have length 0.
    logConst[2] = logConst[3] = 0.0;
    *s = 0.0;
    return;
  }
  work[0] = 0.0;
  if (*muGiven)
    for (int i = 0; i < n; i++) work[0] += A[i] * mu[i];
  const int one = 1;
  for (int i = 0; i < n; i++) U[i] = A[i];
  chol_solve_system(U, L, na, &one);
  if (*nc > 1) {
    Host::printErr("Number of constraints is %d.\n", *nc);
    errorR("ERROR in GMRF: dGMRF_inputArgs. MULTIPLICATION A*V MUST BE IMPLEMENTED FIRST.");
  }
  double s2 = 0.0;
  // A U equals A Q^-1 A', the variance of Ax. The floor 1e-150, the root of 1e-300, keeps s
  // nonzero for the divisions that follow.
  for (int i = 0; i < n; i++) s2 += A[i] * U[i];
  *s = s2 > 1e-300 ? std::sqrt(s2) : 1e-150;
  // The constraint removes one dimension: the constant of p(Ax) cancels one of the n factors of
  // 1/sqrt(2 pi), which is why it is absent from logConst[2].
  logConst[1] = (*nc - n) * kLogSqrt2Pi;
  logConst[2] = -logGuarded(*s);
  // work[0] becomes A mu - e, with an absent mu or e counted as 0.
  if (*eGiven) work[0] -= e[0];
  const double t = work[0] / *s;
  logConst[3] = -0.5 * t * t;
}

// Takes s in work[0] and passes the rest on, hence the 2 work values. U is then divided by s
// twice, giving Q^-1 A' / (A Q^-1 A'), the direction rGMRF uses for its correction; A U is then 1.
void rGMRF_inputArgs(double* logConst, double* U, const double* mu, const double* L,
                     const double* A, const double* e, const int* na, const int* nc,
                     const int* muGiven, const int* eGiven, double* work) {
  dGMRF_inputArgs(logConst, work, U, mu, L, A, e, na, nc, muGiven, eGiven, work + 1);
  if (*nc == 1)
    for (int i = 0; i < *na; i++) U[i] = U[i] / work[0] / work[0];
}

// Draws z, solves L'x = z so that x has precision Q, adds the mean and, if constrained, projects
// onto Ax = e. R's generator state must be in place before the call, and U must come from
// rGMRF_inputArgs, not from dGMRF_inputArgs, whose U is unscaled.
void rGMRF(double* x, double* logdens, const double* mu, const double* L,
           const double* logConst, const double* A, const double* e, const double* U,
           const double* logAx, const int* na, const int* nc, const int* muGiven,
           const int* eGiven, double* work) {
  const int n = *na;
  double zz = 0.0;
  for (int i = 0; i < n; i++) {
    x[i] = norm_rand();
    zz += x[i] * x[i];
  }
  *logdens = -0.5 * zz;
  chol_solve_backward(x, L, na);
  if (*muGiven)
    for (int i = 0; i < n; i++) x[i] += mu[i];
  // Without a constraint the quadratic form of x is just the sum of squared normals, so the
  // density needs no further product.
  if (*nc == 0) {
    *logdens += logConst[0] + logConst[1];
    return;
  }
  double r = 0.0;
  for (int i = 0; i < n; i++) r += A[i] * x[i];
  if (*eGiven) r -= e[0];
  // For Q = I, A = (1, 1) and e = 0, U is (0.5, 0.5); a draw (3, 1) has r = 4 and becomes (1, -1),
  // which sums to 0. The density is recomputed afterwards because the correction changed x.
  for (int i = 0; i < n; i++) x[i] -= r * U[i];
  *logdens = halfQuadForm(x, mu, L, n, *muGiven, work) + logConst[0] + logConst[1] + *logAx -
             logConst[2] - logConst[3];
}

void dGMRF(double* value, const double* x, const int* unlog, const double* mu, const double* L,
           const double* logConst, const double* logAx, const int* na, const int* nc,
           const int* muGiven, double* work) {
  // With as many constraints as dimensions no freedom is left: the log density is 0 and the
  // density 1.
  if (*nc >= *na) {
    *value = *unlog ? 1.0 : 0.0;
    return;
  }
  double v = halfQuadForm(x, mu, L, *na, *muGiven, work) + logConst[0] + logConst[1];
  if (*nc > 0) v += *logAx - logConst[2] - logConst[3];
  *value = unlogged(v, *unlog);
}

// Prepares the constrained density from its own mean and covariance instead of by conditioning.
// The covariance is singular in the constrained direction, so its eigenvectors, divided by the
// root of their eigenvalue, are stored in Vstar as a factor of the generalised inverse.
void dGMRF2_inputArgs(double* logConst, double* muStar, double* Vstar, const double* mu,
                      const double* L, const double* A, const double* e, const int* na,
                      const int* nc, const int* muGiven, const int* eGiven, double* work) {
  const int n = *na, m = *nc;
  // The first two places stay free for rGMRF_inputArgs, whose result U must survive until the
  // covariance has been corrected.
  double* U = work + 2;
  double* lambda = U + m * n;
  double* V = lambda + n;
  double* eigWork = V + n * n;
  double* Sigma = eigWork + 3 * n;

  if (m < n) rGMRF_inputArgs(logConst, U, mu, L, A, e, na, nc, muGiven, eGiven, work);

  for (int i = 0; i < n; i++) muStar[i] = *muGiven ? mu[i] : 0.0;
  if (m > 0) {
    double t = 0.0;
    if (*muGiven)
      for (int i = 0; i < n; i++) t += A[i] * mu[i];
    if (*eGiven) t -= e[0];
    // Moves the mean by the same correction rGMRF applies to a draw, so A muStar equals e.
    for (int i = 0; i < n; i++) muStar[i] -= U[i] * t;
  }

  const int nLT = n * (n + 1) / 2;
  for (int i = 0; i < nLT; i++) Sigma[i] = L[i];
  int info = 0;
  // Turns the copied factor into the packed inverse of Q; L itself is still needed for the solve
  // below.
  chol_dpptri(Sigma, na, &info);
  if (info)
    errorR("Error in GMRF: dGMRF2_inputArgs(). "
           "Supplied precision matrix is not positive definite.");
  if (m > 0) {
    // W = Q^-1 A'A Q^-1 / (A Q^-1 A'), formed in Vstar: column j of A'U' is A' U_j.
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) Vstar[j * n + i] = A[i] * U[j];
    // Vstar is scratch here, holding the part of the covariance that the constraint removes; it is
    // overwritten with the final factor further down.
    chol_solve_system(Vstar, L, na, na);
    Vek_BLAS_LAPACK::ALT_ALTminusB(Sigma, Vstar, n);
  }

  eigen_dspev(Sigma, lambda, V, na, eigWork, &info);
  if (info)
    errorR("Error in GMRF: dGMRF2_inputArgs(). Eigenvalue decomposition of Sigmastar failed.");

  int nzero = 0;
  logConst[4] = 0.0;
  for (int i = 0; i < n; i++) {
    const bool zero = i < m || !(lambda[i] > 0.0);
    if (zero) nzero++;
    const double f = zero ? 0.0 : 1.0 / std::sqrt(lambda[i]);
    // The sum of log(1/sqrt(lambda)) is half the log determinant of the generalised inverse, taken
    // over the nonzero eigenvalues.
    if (!zero) logConst[4] += std::log(f);
    for (int k = 0; k < n; k++) Vstar[i * n + k] = V[i * n + k] * f;
  }
  // Counts the dimensions actually kept, so further eigenvalues that came out as zero also lower
  // the power of 2 pi.
  if (m < n) logConst[1] = (nzero - n) * kLogSqrt2Pi;
}

// Needs the five logConst values of dGMRF2_inputArgs. The constrained branch uses muStar and
// Vstar, the unconstrained one falls back on L and mu.
void dGMRF2(double* value, const double* x, const int* unlog, const double* mu, const double* L,
            const double* logConst, const double* muStar, const double* Vstar, const int* na,
            const int* nc, const int* muGiven, double* work) {
  const int n = *na;
  if (*nc >= n) {
    *value = *unlog ? 1.0 : 0.0;
    return;
  }
  double v;
  if (*nc > 0) {
    for (int i = 0; i < n; i++) work[i] = x[i] - muStar[i];
    double yy = 0.0;
    for (int j = 0; j < n; j++) {
      double y = 0.0;
      // Column j of Vstar times the centred x; columns of zero eigenvalues are 0 and add nothing
      // to the sum of squares.
      for (int i = 0; i < n; i++) y += Vstar[j * n + i] * work[i];
      yy += y * y;
    }
    v = -0.5 * yy + logConst[1] + logConst[4];
  } else {
    v = halfQuadForm(x, mu, L, n, *muGiven, work) + logConst[0] + logConst[1];
  }
  *value = unlogged(v, *unlog);
}

// Sets up the support [1/F, F] and H(tau) = tau + log tau at its ends: [3] is H(F) - H(1/F), [4]
// is H(1/F) and [5] is H(F). For F = 2 these are about 2.886, -0.193 and 2.693. The negated test
// also refuses NaN.
void dscale_norm_const(const double F, double* scalePar) {
  if (!(F > 1.0)) errorR("Error in GMRF: dscale_norm_const(F). F must be > 1");
  const double logF = std::log(F);
  scalePar[0] = 1.0 / F;
  scalePar[1] = F;
  scalePar[2] = logF;
  scalePar[3] = F - 1.0 / F + 2.0 * logF;
  scalePar[4] = 1.0 / F - logF;
  scalePar[5] = logF + F;
}

// Computes H, its first derivative and the negative of its second, as chosen by what: 0 gives the
// three, 1 the value, 2 both derivatives, 3 the value and the first derivative. Outside the
// support the value is minus infinity and the derivatives 0 whatever was asked for, which rscale
// uses to notice an overshoot.
void dscale(const double tau, double* value, double* d1, double* d2, const double* scalePar,
            const int*, const int& what) {
  if (what < 0 || what > 3) errorR("Error in GMRF: dscale(...). Unknown what argument.");
  if (tau < scalePar[0] || tau > scalePar[1]) {
    *value = R_NegInf;
    *d1 = *d2 = 0.0;
    return;
  }
  const bool wantValue = what != 2, wantD1 = what != 1, wantD2 = what == 0 || what == 2;
  if (wantValue) *value = logGuarded(tau) + tau;
  if (wantD1) *d1 = 1.0 + 1.0 / tau;
  if (wantD2) *d2 = 1.0 / (tau * tau);
}

// Inverts H(tau) = tau + log tau, increasing and concave on [1/F, F], by
// Newton's method. The stopping test is absolute (relative to the precision of
// H, not to the target, which crosses 0 inside the support when F > 1.76), so
// the draws follow the scale law to rounding.
void rscale(double* tau, const double* scalePar) {
  const int maxUpdates = 100;
  const double u = unif_rand();
  // Maps u to a height between H(1/F) and H(F). For F = 2 and u = 0.5 the target is 1.25, and
  // Newton's steps from 1 run to 1.125 and then about 1.1288.
  const double target = u * scalePar[3] + scalePar[4];
  const double tol = 4.0 * DBL_EPSILON * (1.0 + std::fabs(target));
  // 1 lies inside [1/F, F] for any F > 1, so the first evaluation is finite.
  double t = 1.0, H = 0.0, d1 = 0.0, d2 = 0.0;
  dscale(t, &H, &d1, &d2, scalePar, nullptr, 3);
  for (int it = 0; it < maxUpdates; it++) {
    if (std::fabs(target - H) <= tol) break;
    if (std::fabs(d1) <= 1e-10) d1 = 1e-10;
    const double tNew = t + (target - H) / d1;
    // The step is below the resolution of t, so further updates would change nothing.
    if (tNew == t) break;
    t = tNew;
    dscale(t, &H, &d1, &d2, scalePar, nullptr, 3);
    // A step can leave the support: for F = 2 and u near 0 the first one lands near 0.403, below
    // 0.5. The iteration then resumes from the nearer end, with H and the slope 1 + 1/t filled in
    // from scalePar because dscale returned no usable values.
    if (!R_FINITE(H)) {
      if (t < scalePar[0]) {
        t = scalePar[0];
        H = scalePar[4];
        d1 = scalePar[1] + 1.0;
      } else {
        t = scalePar[1];
        H = scalePar[5];
        d1 = scalePar[0] + 1.0;
      }
    }
  }
  *tau = t;
}

}  // namespace GMRF

extern "C" {

// Works in place and upwards, so x[d + 1] still holds the value of the previous pass. For 1, 4, 9,
// 16 and order 2 the passes give 3, 5, 7 and then 2, 2. The first na - order entries are the
// result; the rest are leftovers.
void diff(double* x, const int* order, const int* na) {
  checkOrder("diff", *order, *na);
  for (int m = 1; m <= *order; m++)
    for (int d = 0; d < *na - m; d++) x[d] = x[d + 1] - x[d];
}

// Multiplies by the transpose of the difference matrix without forming it: x has na - order
// values, tDx has na. For na = 3, order 1 and D = (-1, 1), the input (a, b) gives (-a, a - b, b).
// x is still read after tDx is being written, so the two must not overlap.
void tdiff(double* tDx, const double* x, const int* D, const int* order, const int* na) {
  checkOrder("tdiff", *order, *na);
  const int k = *order, n = *na;
  for (int j = 0; j < n; j++) {
    // Restricts the sum to the rows of the difference matrix that reach column j, which also keeps
    // j - i within 0 and order.
    const int lo = j - k > 0 ? j - k : 0;
    const int hi = j < n - k - 1 ? j : n - k - 1;
    double s = 0.0;
    for (int i = lo; i <= hi; i++) s += D[j - i] * x[i];
    tDx[j] = s;
  }
}

// D needs order + 1 places. The rows grow as 1, then -1, 1, then 1, -2, 1, then -1, 3, -3, 1.
void diff_operator(int* D, const int* order) {
  if (*order < 0) {
    Host::printErr("diff_operator:  order=%d\n", *order);
    errorR("Error in GMRF: diff_operator, order must be >= 0");
  }
  // c'_j = c_{j-1} - c_j, in place from the top
  D[0] = 1;
  for (int m = 1; m <= *order; m++) {
    D[m] = D[m - 1];
    // Runs downwards because D[j - 1] must still be the coefficient of the previous order when it
    // is used.
    for (int j = m - 1; j >= 1; j--) D[j] = D[j - 1] - D[j];
    D[0] = -D[0];
  }
}

// Forms the product of the difference matrix with itself, Delta'Delta, and stores its lower
// triangle packed by columns. For na = 3 and order 1 this is 1, -1, 0, 2, -1, 1. For order > 0 the
// rank is na - order, so the matrix is singular and not positive definite.
void Q_matrix(double* Q, const int* order, const int* na) {
  checkOrder("Q_matrix", *order, *na);
  const int n = *na, k = *order;
  // Order 0 means no differencing, so the result is the identity and no work matrices are needed.
  if (k == 0) {
    double* q = Q;
    for (int j = 0; j < n; j++)
      for (int i = j; i < n; i++) *q++ = (i == j) ? 1.0 : 0.0;
    return;
  }
  const int rows = n - k;
  std::vector<int> D;
  std::vector<double> tDelta, QQ;
  try {
    D.assign(k + 1, 0);
    tDelta.assign(static_cast<size_t>(rows) * n, 0.0);
    QQ.assign(static_cast<size_t>(n) * n, 0.0);
  } catch (const std::bad_alloc&) {
    errorR("Error in GMRF: Q_matrix, out of memory", 99);
  }
  diff_operator(D.data(), order);
  // row i of Delta, stored contiguously: column i of Delta'
  for (int i = 0; i < rows; i++)
    for (int j = 0; j <= k; j++) tDelta[static_cast<size_t>(i) * n + i + j] = D[j];
  C_AtB(QQ.data(), tDelta.data(), tDelta.data(), na, &rows, na);
  double* q = Q;
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) *q++ = QQ[static_cast<size_t>(j) * n + i];
}

// ---- host forms -------------------------------------------------------------


void diff_host(double* x, int* order, int* na) {
  plainHost([&] { diff(x, order, na); });
}

void tdiff_host(double* tDx, double* x, int* D, int* order, int* na) {
  plainHost([&] { tdiff(tDx, x, D, order, na); });
}

void diff_operator_host(int* D, int* order) {
  plainHost([&] { diff_operator(D, order); });
}

void Q_matrix_host(double* Q, int* order, int* na) {
  // The length na*na is checked before Q_matrix allocates its dense work matrices.
  plainHost([&] {
    argCheck::fitsInt(argCheck::Entry::plain("Error in GMRF: Q_matrix. "),
                      "the length na*na of the work matrix", argCheck::product({*na, *na}), "na");
    Q_matrix(Q, order, na);
  });
}


// Setup runs once and the draws reuse it. Column i of x receives draw i and logdens[i] its log
// density; nsample = 0 still performs the checks and the setup.
void rGMRFR(double* x, double* logdens, double* mu, double* L, double* A, double* e, int* na,
            int* nc, int* nsample, int* muGiven, int* eGiven) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        checkField(argCheck::Entry::plain("Error in GMRF: rGMRFR. "), *na, *nc, *nsample,
                   "nsample");
        std::vector<double> block;
        const int nU = *nc * *na, nw = GMRF::workLength_rdGMRF(*na, *nc);
        try {
          block.assign(1 + 4 + nU + nw, 0.0);
        } catch (const std::bad_alloc&) {
          errorR("Out of memory in GMRF: rGMRFR().", 99);
        }
        // One zeroed block is split into logAx, four constants, U and work. Without a constraint U
        // is empty and work starts at the same place.
        double* logAx = block.data();
        double* logConst = logAx + 1;
        double* U = logConst + 4;
        double* work = U + nU;
        GMRF::log_density_Ax_x(logAx, A, na, nc, work);
        GMRF::rGMRF_inputArgs(logConst, U, mu, L, A, e, na, nc, muGiven, eGiven, work);
        // Taken after the setup, so errors in the arguments arise before the generator is touched,
        // and held until the draws are done.
        EntryFrame::RNGGuard rng(EntryFrame::drawsRandom);
        for (int i = 0; i < *nsample; i++)
          GMRF::rGMRF(x + static_cast<size_t>(i) * *na, logdens + i, mu, L, logConst, A, e, U,
                      logAx, na, nc, muGiven, eGiven, work);
      }))
    EntryFrame::raiseHostError();
}

void dGMRFR(double* value, double* x, int* unlog, double* mu, double* L, double* A, double* e,
            int* na, int* nc, int* nx, int* muGiven, int* eGiven) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        checkField(argCheck::Entry::plain("Error in GMRF: dGMRFR. "), *na, *nc, *nx, "nx");
        std::vector<double> block;
        const int nU = *nc * *na, nw = GMRF::workLength_rdGMRF(*na, *nc);
        try {
          block.assign(1 + 4 + 1 + nU + nw, 0.0);
        } catch (const std::bad_alloc&) {
          errorR("Out of memory in GMRF: dGMRFR().", 99);
        }
        double* logAx = block.data();
        double* logConst = logAx + 1;
        double* s = logConst + 4;
        double* U = s + 1;
        double* work = U + nU;
        GMRF::log_density_Ax_x(logAx, A, na, nc, work);
        // The unscaled setup suffices, since the density needs the constants but not U, which is
        // mere scratch here.
        GMRF::dGMRF_inputArgs(logConst, s, U, mu, L, A, e, na, nc, muGiven, eGiven, work);
        for (int i = 0; i < *nx; i++)
          GMRF::dGMRF(value + i, x + static_cast<size_t>(i) * *na, unlog, mu, L, logConst, logAx,
                      na, nc, muGiven, work);
      }))
    EntryFrame::raiseHostError();
}

void dGMRF2R(double* value, double* muStar, double* Vstar, double* x, int* unlog, double* mu,
             double* L, double* A, double* e, int* na, int* nc, int* nx, int* muGiven,
             int* eGiven) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        const argCheck::Entry ce = argCheck::Entry::plain("Error in GMRF: dGMRF2R. ");
        checkField(ce, *na, *nc, *nx, "nx");
        // Twice the packed length covers na*(na + 1), which the work length function forms in int
        // before halving it.
        argCheck::fitsInt(ce, "the work length",
                          2LL + 6LL * *na + 2 * argCheck::packedLength(*na) +
                              argCheck::product({*na, *na}),
                          "na");
        std::vector<double> block;
        const int nw = GMRF::workLength_dGMRF2inputArgs(*na, *nc);
        try {
          block.assign(5 + nw + *na, 0.0);
        } catch (const std::bad_alloc&) {
          errorR("Out of memory in GMRF: dGMRF2R().", 99);
        }
        // Five constants, not four: the last holds the half log determinant from the eigenvalues.
        // vwork is the extra stretch of na values behind work for centring x.
        double* logConst = block.data();
        double* work = logConst + 5;
        double* vwork = work + nw;
        // muStar and Vstar are the host's arrays, so they are also returned as results next to the
        // densities.
        GMRF::dGMRF2_inputArgs(logConst, muStar, Vstar, mu, L, A, e, na, nc, muGiven, eGiven,
                               work);
        for (int i = 0; i < *nx; i++)
          GMRF::dGMRF2(value + i, x + static_cast<size_t>(i) * *na, unlog, mu, L, logConst,
                       muStar, Vstar, na, nc, muGiven, vwork);
      }))
    EntryFrame::raiseHostError();
}

void rscaleR(double* tau, int* n, double* F) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        argCheck::atLeast(argCheck::Entry::plain("Error in GMRF: rscaleR. "),
                          "the number of draws", *n, 0, "n");
        double scalePar[6];
        // Rejects F <= 1 before the generator is taken up; the six values are then shared by the n
        // draws.
        GMRF::dscale_norm_const(*F, scalePar);
        EntryFrame::RNGGuard rng(EntryFrame::drawsRandom);
        for (int i = 0; i < *n; i++) GMRF::rscale(tau + i, scalePar);
      }))
    EntryFrame::raiseHostError();
}

}  // extern "C"
