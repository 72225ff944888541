/*
 * Keeps a bivariate G-spline: a grid of log-weights on pairs of knots, smoothed by a difference
 * penalty that lambda scales. The constructor checks its input step by step and then builds the
 * state derived from the log-weights: exponentials, total and margin sums, penalty, moments and
 * starting abscissae. A sweep draws lambda from the stored penalty, redraws each log-weight from
 * its full conditional and ends by rebuilding the sums, effective flags and penalty, on which the
 * next draw of lambda depends. Grids are stored by columns, with component (j1, j2) at c = j1 + j2
 * * _length[0].
 */
#include "gspline/BiGspline2.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/In_Output.h"
#include "core/argCheck.h"
#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gmrf/GMRF.h"
#include "gspline/gsplineCommon.h"
#include "gspline/mcmc_Gspline2.h"
#include "gspline/util_BiGspline2.h"

namespace {

const char* const kCtor = "Error in BiGspline2: BiGspline2::BiGspline2() constructor";
const char* const kCtorArgs = "Error in BiGspline2: BiGspline2::BiGspline2(...)";

// "<kCtorArgs><tail>" with flag 1.
[[noreturn]] void ctorError(const char* tail) { errorRf(1, "%s%s", kCtorArgs, tail); }

// The format attribute sits on a separate declaration because GCC does not accept it in this place
// on a function definition.
void appendf(std::string& row, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Formats into a stack buffer first and falls back to a heap string only for long output; a value
// such as 1e300 under %f needs over 300 characters and takes the second path.
void appendf(std::string& row, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  // The result is the full length needed without the terminator, even when the output was cut, so
  // it both detects truncation and sizes the second attempt. A negative result is a formatting
  // error and appends nothing.
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    row.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first call used up the argument list, so it has to be started again before a second pass.
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  row.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

// The checking constructor delegates here, so the scalars listed have defined values before its
// first test can fail.
BiGspline2::BiGspline2()
    : _K{0, 0},
      _length{0, 0},
      _max_length(0),
      _total_length(0),
      _invsigma2{0, 0},
      _sigma{0, 0},
      _sigmaScaled{0, 0},
      _invsigma2Scaled{0, 0},
      _sumexpa(0),
      _maxa(0),
      _log_null_w(0),
      _k_effect(0),
      _type_update_a(0),
      _ars_iwork{},
      _ars_rwork{},
      _abscis_h{0, 0, 0},
      _abscis_hp{0, 0, 0},
      _lambda{0, 0},
      _penalty{0, 0},
      _neighbor_system(0),
      _order(0),
      _equal_lambda(true),
      _prior_for_lambda(0),
      _lambdaMove(false),
      _weight_prior(0),
      _lambdaPriorShape{0, 0},
      _lambdaPriorInvScale{0, 0},
      _gMean{0, 0},
      _gVar{0, 0, 0} {}

BiGspline2& BiGspline2::operator=(const BiGspline2& gs) {
  if (this == &gs) return *this;
  // the copy is complete before the target changes
  BiGspline2 fresh(gs);
  *this = std::move(fresh);
  return *this;
}

namespace {

// Another dimension is refused by the constructor before any code is read.
GsplineSettings decodeBivariate(const int* dimPar, const int* typePar) {
  if (dimPar[0] == 2) return GsplineSettings::decode(dimPar, typePar);
  GsplineSettings g;
  g.dim = dimPar[0];
  return g;
}

}  // namespace

BiGspline2::BiGspline2(const int* dimPar, const int* typePar, const double* sigmaKnots,
                       const int* identPar, const double* lambdaPriorPar,
                       const double* lambdaA, const double* REInvVar)
    : BiGspline2(decodeBivariate(dimPar, typePar), sigmaKnots, identPar, lambdaPriorPar,
                 lambdaA, REInvVar) {}

// Array layouts: sigmaKnots holds the two sigmas, then the knots of margin 0 and of margin 1;
// lambdaPriorPar holds two shapes (or upper limits), then two rates; lambdaA holds two lambdas,
// then the log-weights by columns; REInvVar is a packed 2 x 2 triangle with its diagonal at 0 and
// 2. The steps are ordered: later ones use lengths, order and lambda that earlier ones have
// checked.
BiGspline2::BiGspline2(const GsplineSettings& g, const double* sigmaKnots,
                       const int* identPar, const double* lambdaPriorPar,
                       const double* lambdaA, const double* REInvVar)
    : BiGspline2() {
  // 1. dimension
  if (g.dim != 2) {
    Host::printErr("dimPar[0]=%d. Dimension should be equal to %d\n", g.dim, 2);
    errorR(kCtor);
  }

  // 2. half-widths
  for (int m = 0; m < 2; m++) {
    // Computed in 64 bits because 2K + 1 can exceed int. A length that does not fit is stored as 0
    // for the moment; the total below is at least as large and is refused there.
    const long long L = 2LL * g.K[m] + 1;
    _K[m] = g.K[m];
    _length[m] = L > 0 && argCheck::fits(L) ? static_cast<int>(L) : 0;
    if (L <= 0) {
      Host::printErr("_K[%d]=%d leads to non-positive _length[%d]=%lld\n", m, _K[m], m, L);
      errorR(kCtor);
    }
  }
  // Half-widths 15 and 15 give 31 * 31 = 961 components.
  const long long T = argCheck::product({2LL * _K[0] + 1, 2LL * _K[1] + 1});
  if (!argCheck::fits(T)) {
    Host::printErr("_K[0]=%d,  _K[1]=%d\n", _K[0], _K[1]);
    ctorError(". Too many components");
  }
  _max_length = _length[0] > _length[1] ? _length[0] : _length[1];
  _total_length = static_cast<int>(T);

  // 3. scratch
  _workD = MatrixRect<double>(1, _total_length);
  _workI = MatrixRect<int>(1, _total_length);
  // Threshold that markEffective() compares with a log-weight's distance from the largest one.
  _log_null_w = gsplineCommon::logNullWeight(_total_length);

  // 4. bases and knots, unscaled and scaled
  const double* knot = sigmaKnots + 2;
  for (int m = 0; m < 2; m++) {
    _sigma[m] = sigmaKnots[m];
    // Written as a negated comparison so that NaN is refused as well; the later tests on prior
    // parameters and lambda use the same form.
    if (!(_sigma[m] > 0)) {
      Host::printErr("_sigma[%d]=%g is not positive\n", m, _sigma[m]);
      errorR(kCtor);
    }
    _invsigma2[m] = 1 / (_sigma[m] * _sigma[m]);
    _knots[m] = MatrixRect<double>(1, _length[m], knot, 0);
    _knots2[m] = _knots[m];
    _knots2[m].square();
    // The margins' knots lie one after the other, so this step moves on to those of margin 1.
    knot += _length[m];
    _knotsScaled[m] = MatrixRect<double>(1, _length[m]);
    const double v = REInvVar[m == 0 ? 0 : 2];
    if (!(v > 0 && v < R_PosInf)) {
      Host::printErr("REInvVar[%d,%d]=%g\n", m, m, v);
      ctorError(". The inverse variance of the random effects must have a positive, finite "
                "diagonal");
    }
    rescale(m, v);
  }

  // 5. neighbour system
  _neighbor_system = g.neighborSystem;
  if (_neighbor_system < 0 || _neighbor_system > 2) {
    Host::printErr("_neighbor_system=%d\n", _neighbor_system);
    ctorError(", incorrect _neighbor_system argument");
  }
  if (_neighbor_system == twelve) {
    // No penalty nor full conditional exists for it: refused here rather
    // than later by the first penalty.
    Host::printErr("_neighbor_system=%d (twelve_neighbors)\n", _neighbor_system);
    ctorError(". _neighbor_system = twelve_neighbors not implemented");
  }

  // 6. update type
  _type_update_a = g.updateA;
  if (_type_update_a < gsplineCommon::Slice_ || _type_update_a > gsplineCommon::ARSmode_) {
    if (_type_update_a == gsplineCommon::Block_)
      Host::printErr("Block update of a coefficients not implemented for multivariate G-splines\n");
    Host::printErr("_type_update_a=%d\n", _type_update_a);
    ctorError(", incorrect _type_update_a argument");
  }

  // 7. shared lambda
  _equal_lambda = g.equalLambda || _neighbor_system != separate;
  _lambdaMove = g.lambdaMove;

  // 8. prior
  _prior_for_lambda = g.priorLambda;
  if (_prior_for_lambda < gsplineCommon::Fixed_ || _prior_for_lambda > gsplineCommon::SDUnif_) {
    Host::printErr("_prior_for_lambda=%d\n", _prior_for_lambda);
    ctorError(", unknown _prior_for_lambda");
  }

  // 9. order, and the knots it needs in each margin
  if (_neighbor_system == interaction) {
    // The interaction penalty works on 2 x 2 blocks, so the supplied orders are not read and this
    // value does no differencing; it still enters lambdaRank().
    _order = 2;
  } else {
    for (int m = 0; m < 2; m++)
      if (g.order[m] < 0) {
        Host::printErr("_order[%d]=%d\n", m, g.order[m]);
        ctorError(", order may not be negative");
      }
    // One _order serves both margins in the penalty, the full conditionals and the rank, so
    // unequal orders cannot be represented.
    if (g.order[0] != g.order[1]) {
      Host::printErr("_order[0]=%d,  _order[1]=%d\n", g.order[0], g.order[1]);
      ctorError(". Both _order values must be the same");
    }
    _order = g.order[0];
    if (_order < 1 || _order > 3) {
      Host::printErr("_order=%d\n", _order);
      ctorError(". Only difference orders 1, 2 and 3 are implemented");
    }
  }
  // A penalty of order q ties a log-weight to q neighbours on each side, so K >= q gives at least
  // one with a complete set: order 3 needs K >= 3, that is 7 knots. The interaction system needs 3
  // knots per margin.
  const int needK = _neighbor_system == interaction ? 1 : _order;
  for (int m = 0; m < 2; m++)
    if (_K[m] < needK) {
      Host::printErr("_K[%d]=%d,  _order=%d\n", m, _K[m], _order);
      errorRf(1, "%s. Each margin needs K >= %d (at least %d knots) for this penalty", kCtorArgs,
              needK, 2 * needK + 1);
    }

  // 9b. prior of the log-weights: the null-space term needs the tensor
  // product of the margins' polynomial trends, which the interaction
  // penalty's (additive) null space is not
  _weight_prior = g.weightPrior;
  if (_weight_prior == gsplineCommon::NullSpace_) {
    if (_neighbor_system == interaction)
      ctorError(". The null-space term of the log-weights' prior is not available with the "
                "interaction penalty");
    _null.build(_length, 2, _order);
  }

  // 10. identifiability
  switch (identPar[0]) {
    // ctorError() does not return, so the refusing cases need no break.
    case gsplineCommon::Mean_: ctorError(". _aIdent = _Mean_ not implemented");
    case gsplineCommon::Reference_: break;
    case gsplineCommon::General_: ctorError(". _aIdent = _General_ not implemented");
    default:
      Host::printErr("_aIdent = %d\n", identPar[0]);
      ctorError(". Incorrect _aIdent argument");
  }
  // The one reference index is centred, running from -K to K, and has to lie within both margins.
  for (int m = 0; m < 2; m++)
    if (identPar[1] < -_K[m] || identPar[1] > _K[m]) {
      Host::printErr("_K[%d]=%d,  _aReference[%d]=%d\n", m, _K[m], m, identPar[1]);
      ctorError(". Incorrect _aReference argument");
    }

  // 11. prior parameters of lambda (shared: margin 0's for both)
  const int nPrior = _equal_lambda ? 1 : 2;
  if (_prior_for_lambda == gsplineCommon::Gamma_) {
    for (int m = 0; m < nPrior; m++) {
      const double shape = lambdaPriorPar[m], rate = lambdaPriorPar[2 + m];
      if (!(shape > 0 && rate > 0)) {
        if (_equal_lambda)
          Host::printErr("_lambdaPriorShape=%g,  _lambdaPriorInvScale=%g\n", shape, rate);
        else
          Host::printErr("_lambdaPriorShape[%d]=%g,  _lambdaPriorInvScale[%d]=%g\n", m, shape, m,
                         rate);
        ctorError(". Incorrect parameters for the lambda prior");
      }
      _lambdaPriorShape[m] = shape;
      _lambdaPriorInvScale[m] = rate;
    }
  } else if (_prior_for_lambda == gsplineCommon::SDUnif_) {
    for (int m = 0; m < nPrior; m++) {
      const double S = lambdaPriorPar[m];
      if (!(S > 0)) {
        if (_equal_lambda)
          Host::printErr("Upper limit for _SDUnif_ lambda prior=%g\n", S);
        else
          Host::printErr("%d-th upper limit for _SDUnif_ lambda prior=%g\n", m, S);
        ctorError(". Incorrect parameters for the lambda prior");
      }
      // A standard deviation lambda^(-1/2) below S means lambda above 1/S^2, so S = 2 is stored as
      // the lower limit 0.25. The shape field carries this limit under the uniform prior.
      _lambdaPriorShape[m] = 1 / (S * S);
      _lambdaPriorInvScale[m] = 0;
    }
  }
  // Margin 1 gets a copy so that code indexing by margin, such as full_a_parsBi(), needs no
  // special case for a shared lambda.
  if (_equal_lambda) {
    _lambdaPriorShape[1] = _lambdaPriorShape[0];
    _lambdaPriorInvScale[1] = _lambdaPriorInvScale[0];
  }

  // 12. initial lambda
  for (int m = 0; m < nPrior; m++) {
    _lambda[m] = lambdaA[m];
    if (!(_lambda[m] > 0)) {
      if (_equal_lambda)
        Host::printErr("_lambda=%g\n", _lambda[m]);
      else
        Host::printErr("_lambda[%d]=%g\n", m, _lambda[m]);
      ctorError(". Incorrect initial value of _lambda");
    }
  }
  if (_equal_lambda) _lambda[1] = _lambda[0];

  // 13.-15. log-weights, their exponentials and sums; all components effective
  for (int m = 0; m < 2; m++) _sumexpa_margin[m] = MatrixRect<double>(1, _length[m]);
  _a = MatrixRect<double>(_length[0], _length[1], lambdaA + 2, 0);
  _expa = MatrixRect<double>(_length[0], _length[1]);
  _effect = MatrixRect<int>(_length[0], _length[1]);
  _sumexpa = 0;
  _maxa = _a.aP()[0];
  _k_effect = 0;
  bool tooHigh = false, notFinite = false;
  const double* a = _a.aP();
  double* expa = _expa.aP();
  int* effect = _effect.aP();
  double* sum1 = _sumexpa_margin[0].aP();
  double* sum2 = _sumexpa_margin[1].aP();
  for (int i2 = 0, c = 0; i2 < _length[1]; i2++)
    for (int i1 = 0; i1 < _length[0]; i1++, c++) {
      // Offending values are only flagged here, so the loop can print each one that is too high
      // before the constructor fails. +Inf takes this branch; NaN and -Inf take the next.
      if (a[c] > 115) {
        Host::printErr("a[%d,%d]=%g\n", i1 - _K[0], i2 - _K[1], a[c]);
        tooHigh = true;
      } else if (!std::isfinite(a[c])) {
        notFinite = true;
      }
      if (a[c] > _maxa) _maxa = a[c];
      const double e = guardedExp(a[c]);
      expa[c] = e;
      _sumexpa += e;
      sum1[i1] += e;
      sum2[i2] += e;
      // Every component starts as effective; the threshold is first applied when markEffective()
      // runs after a sweep or in setWeights().
      effect[c] = 1;
      _k_effect++;
    }
  if (tooHigh) {
    _sumexpa = R_PosInf;
    Host::printErr("_sumexpa = Infinity\n");
    ctorError(". Too high values of 'a' coefficients");
  }
  if (notFinite) {
    // A NaN or -Inf log-weight makes the penalty and the sums NaN.
    for (int i2 = 0, c = 0; i2 < _length[1]; i2++)
      for (int i1 = 0; i1 < _length[0]; i1++, c++)
        if (!std::isfinite(a[c])) Host::printErr("a[%d,%d]=%g\n", i1 - _K[0], i2 - _K[1], a[c]);
    ctorError(". Log-weights must be finite");
  }
  if (_sumexpa == 0) {
    // Every weight 0/0: the moments, rows and draws would all be NaN.
    Host::printErr("max(a)=%g\n", _maxa);
    ctorError(". All log-weights are below -115, so that every weight is 0");
  }

  // 16. penalty, moments, sampler storage and starting abscissae
  penalty();
  // Has to come before the starting abscissae, because full_a_parsBi() adds the null-space term to
  // the moments they are built from.
  _null.refresh(_a.aP());
  gMoments();
  _abscis = MatrixRect<double>(3, _total_length);
  find_start_abscisBi();
}

// v is a diagonal element of the random effects' inverse variance, so dividing by sqrt(v)
// multiplies sigma and knots by the matching standard deviation. With v = 4 and sigma = 0.2 the
// scaled sigma is 0.1 and its inverse square 100. v must be positive and finite, as the
// constructor checks.
void BiGspline2::rescale(int m, double v) {
  const double s = std::sqrt(v);
  _sigmaScaled[m] = _sigma[m] / s;
  _invsigma2Scaled[m] = 1 / (_sigmaScaled[m] * _sigmaScaled[m]);
  const double* knot = _knots[m].aP();
  double* scaled = _knotsScaled[m].aP();
  for (int j = 0; j < _length[m]; j++) scaled[j] = knot[j] / s;
}

// Moments of the mixture on the unscaled knots. Each mean and variance comes from the margin sums,
// the variance being sigma^2 plus the spread of the knots: knots -1, 0, 1 with equal weights and
// sigma 0.5 give mean 0 and variance 0.25 + 2/3. _gVar is packed as variance, covariance,
// variance. The exponentials and sums must be current and the total positive.
void BiGspline2::gMoments() {
  const double W = _sumexpa;
  for (int m = 0; m < 2; m++) {
    const double* mu = _knots[m].aP();
    const double* sum = _sumexpa_margin[m].aP();
    double mean = 0;
    for (int j = 0; j < _length[m]; j++) mean += sum[j] * mu[j];
    mean /= W;
    double var = 0;
    for (int j = 0; j < _length[m]; j++) var += sum[j] * (mu[j] - mean) * (mu[j] - mean);
    _gMean[m] = mean;
    _gVar[m == 0 ? 0 : 2] = _sigma[m] * _sigma[m] + var / W;
  }
  const double* mu1 = _knots[0].aP();
  const double* mu2 = _knots[1].aP();
  const double* expa = _expa.aP();
  double cov = 0;
  for (int i2 = 0, c = 0; i2 < _length[1]; i2++)
    for (int i1 = 0; i1 < _length[0]; i1++, c++)
      cov += (mu1[i1] - _gMean[0]) * expa[c] * (mu2[i2] - _gMean[1]);
  // No sigma term is added here: the two coordinates are independent within a component, so only
  // the knots contribute to the covariance.
  _gVar[1] = cov / W;
}

// Returns -1/2 times the sum of squared differences of n values taken stride apart. The values are
// copied to _workD because the differencing is done in place, so a caller must keep nothing there.
// For 0, 1, 4 at order 2 the single difference is 4 - 2 * 1 + 0 = 2 and the result -2.
double BiGspline2::diffPenalty(const double* x, int n, int stride) {
  double* w = _workD.aP();
  for (int j = 0; j < n; j++) w[j] = x[j * stride];
  ::diff(w, &_order, &n);
  double s = 0;
  for (int j = 0; j < n - _order; j++) s += w[j] * w[j];
  return -0.5 * s;
}

// Recomputes the penalty from _a and has to follow any change of the log-weights other than a
// common shift, which leaves differences as they are. Under a shared lambda _penalty[0] becomes
// the sum over both margins while _penalty[1] keeps its own part, so the two must not be added
// again.
void BiGspline2::penalty() {
  const int L1 = _length[0], L2 = _length[1];
  const double* a = _a.aP();
  switch (_neighbor_system) {
    case separate:
      // Negative zero is the exact neutral start of a sum: a flat surface, for which diffPenalty()
      // returns -0.0, keeps that sign.
      _penalty[0] = _penalty[1] = -0.0;
      for (int i2 = 0; i2 < L2; i2++) _penalty[0] += diffPenalty(a + i2 * L1, L1, 1);
      // Values along margin 1 lie L1 apart in storage, hence the stride.
      for (int i1 = 0; i1 < L1; i1++) _penalty[1] += diffPenalty(a + i1, L2, L1);
      if (_equal_lambda) _penalty[0] += _penalty[1];
      return;
    case interaction: {
      double s = 0;
      for (int i2 = 0; i2 < L2 - 1; i2++)
        for (int i1 = 0; i1 < L1 - 1; i1++) {
          const double* p = a + i1 + i2 * L1;
          // The block's interaction contrast, which is zero for a surface that is a sum of a row
          // and a column effect. Corners 1, 2, 3, 5 give 1 - 2 - 3 + 5 = 1 and add -0.5 to the
          // penalty.
          const double d = p[0] - p[1] - p[L1] + p[L1 + 1];
          s += d * d;
        }
      _penalty[0] = -0.5 * s;
      _penalty[1] = 0;
      return;
    }
    case twelve:
      Host::printErr("_neighbor_system=%d (twelve_neighbors)\n", _neighbor_system);
      errorR("Error in BiGspline2_Util: BiGspline2::penalty(...), not (yet) implemented "
             "_neighbor_system");
    default:
      Host::printErr("_neighbor_system=%d\n", _neighbor_system);
      errorR("Error in BiGspline2_Util: BiGspline2::penalty(...), incorrect _neighbor_system "
             "argument");
  }
}

void BiGspline2::print() const {
  Host::print("\nObject of class BiGspline2:\n");
  Host::print("=============================\n");
  Host::print("dim=%d,  total_n_knots=%d,  max_n_knots (over margins)=%d\n", 2, _total_length,
              _max_length);
  Host::print("sum(exp(a))=%g,  max(a)=%g,  log(w[NULL])=%g\n", _sumexpa, _maxa, _log_null_w);
  Host::print("equal_lambda=%s\n", _equal_lambda ? "true" : "false");
  for (int m = 0; m < 2; m++) {
    Host::print("\nMargin %d (K=%d, n_knots=%d, sigma=%g, invsigma2=%g):\n", m, _K[m], _length[m],
                _sigma[m], _invsigma2[m]);
    Host::print("          knots: ");
    _knots[m].print(0, -1);
    Host::print("          knots^2: ");
    _knots2[m].print(0, -1);
    Host::print("\n    g-Mean=%g,  g-Var=%g", _gMean[m], _gVar[m == 0 ? 0 : 2]);
    Host::print("\n    lambda=%g,  penalty=%g", _lambda[m], _penalty[m]);
    Host::print("\n    shape(lambda)=%g,  rate(lambda)=%g", _lambdaPriorShape[m],
                _lambdaPriorInvScale[m]);
    Host::print("\nSum(exp(a)) for this margin:");
    _sumexpa_margin[m].print(0, -1);
    Host::print("\n");
  }
  Host::print("\n    g-Covariance=%g,  g-Correlation=%g\n", _gVar[1],
              _gVar[1] / std::sqrt(_gVar[0] * _gVar[2]));
  Host::print("\n    k_effect=%d", _k_effect);
  Host::print("\n");
}

void BiGspline2::write_logweights2file(std::ofstream& logwfile, std::ofstream& wfile,
                                       std::ofstream& indfile, const int* writeLogw,
                                       const int& prec, const int& width) const {
  const double* a = _a.aP();
  const double* expa = _expa.aP();
  const int* effect = _effect.aP();
  std::string& row = _row;
  if (*writeLogw) {
    In_Output::startRow(row, _total_length, prec, width);
    for (int c = 0; c < _total_length; c++) {
      // Small non-zero values go out in exponent form to keep their digits: 0.00012 at precision 3
      // is written as 1.200e-04, where fixed form would give 0.000.
      if (a[c] != 0 && std::fabs(a[c]) < 1)
        appendf(row, "%*.*e  ", width, prec, a[c]);
      else
        appendf(row, "%*.*f  ", width, prec, a[c]);
    }
    In_Output::writeRow(logwfile, row);
  }
  // Index and weight rows in one pass; both are formatted before either is
  // written, so a failed write leaves no index row without its weights.
  std::string& wrow = _wrow;
  In_Output::startRow(row, _k_effect + 1, 0, 0);
  In_Output::startRow(wrow, _k_effect, prec, width);
  // The count leads the index row, followed by zero-based flat indices: effective components 0, 7
  // and 12 give 3 0 7 12. The weight row lists its values in the same order.
  appendf(row, "%d  ", _k_effect);
  for (int c = 0; c < _total_length; c++)
    if (effect[c]) {
      appendf(row, "%d  ", c);
      // Divided by the total over the whole grid, so the written weights can sum to slightly less
      // than 1 when some components are left out.
      appendf(wrow, "%*.*e  ", width, prec, expa[c] / _sumexpa);
    }
  In_Output::writeRow(indfile, row);
  In_Output::writeRow(wfile, wrow);
}

// ---------------------------------------------------------------------------
// Coefficient and smoothing updates
// ---------------------------------------------------------------------------

void BiGspline2::full_a_parsBi(double* mean, double* prec, const int* ia, const double* a) const {
  // ia holds centred indices, while a points at this log-weight inside the full grid. Neighbours
  // are read by offset from it, so a pointer to a lone copy would read outside its storage.
  const int i1 = ia[0], i2 = ia[1];
  if (i1 < -_K[0] || i1 > _K[0] || i2 < -_K[1] || i2 > _K[1]) {
    Host::printErr("K=(%d, %d),  ia=(%d, %d)\n", _K[0], _K[1], i1, i2);
    errorR("Error in BiGspline2_updateWeights: BiGspline2::full_a_parsBi(). Argument ia out of "
           "the range");
  }
  const int L1 = _length[0];
  switch (_neighbor_system) {
    case separate: {
      if (_order < 1 || _order > 3) {
        Host::printErr("_order=%d\n", _order);
        errorR("Error in BiGspline2_updateWeights: BiGspline2::full_a_parsBi(...), not (yet) "
               "implemented for _order > 3");
      }
      double mu1, tau1, mu2, tau2;
      // Each margin gives a normal conditional, and their product is normal with the precisions
      // added and the means weighted by them: mean 1 with precision 2 and mean 4 with precision 1
      // combine to mean 2 with precision 3.
      gsplineCommon::priorMoments(&mu1, &tau1, a, i1 + _K[0], L1, 1, _order, _lambda[0]);
      gsplineCommon::priorMoments(&mu2, &tau2, a, i2 + _K[1], _length[1], L1, _order,
                                  _lambda[1]);
      *prec = tau1 + tau2;
      *mean = (tau1 * mu1 + tau2 * mu2) / *prec;
      // The null-space term goes in last, on top of the combined mean and precision, and is
      // addressed by the flat index.
      _null.addTo(mean, prec, i1 + _K[0] + L1 * (i2 + _K[1]), *a);
      return;
    }
    case interaction: {
      // Each 2 x 2 block holding (i1, i2) gives (its two side neighbours)
      // minus (its diagonal one).
      double s = 0;
      // Counts the blocks that hold this component: 1 at a corner, 2 on an edge, 4 inside. Since
      // the constructor asks for K >= 1 in each margin, n is never 0 in the division below.
      int n = 0;
      for (int d2 = -1; d2 <= 1; d2 += 2) {
        if (i2 + d2 < -_K[1] || i2 + d2 > _K[1]) continue;
        for (int d1 = -1; d1 <= 1; d1 += 2) {
          if (i1 + d1 < -_K[0] || i1 + d1 > _K[0]) continue;
          s += a[d1] + a[d2 * L1] - a[d1 + d2 * L1];
          n++;
        }
      }
      *mean = s / n;
      *prec = n * _lambda[0];
      return;
    }
    case twelve:
      Host::printErr("_neighbor_system=%d (twelve_neighbors)\n", _neighbor_system);
      errorR("Error in BiGspline2_updateWeights: BiGspline2::full_a_parsBi(...), not (yet) "
             "implemented _neighbor_system");
    default:
      Host::printErr("_neighbor_system=%d\n", _neighbor_system);
      errorR("Error in BiGspline2_updateWeights: BiGspline2::full_a_parsBi(...), incorrect "
             "_neighbor_system argument");
  }
}

// Places three starting abscissae per component from the prior mean and precision of its full
// conditional; the allocation counts play no part.
void BiGspline2::find_start_abscisBi() {
  const double* a = _a.aP();
  double* abscis = _abscis.aP();
  int ia[2];
  for (int i2 = -_K[1], c = 0; i2 <= _K[1]; i2++)
    for (int i1 = -_K[0]; i1 <= _K[0]; i1++, c++) {
      ia[0] = i1;
      ia[1] = i2;
      double mu, tau;
      full_a_parsBi(&mu, &tau, ia, a + c);
      mcmc_Gspline2::start_abscis(abscis + 3 * c, mu, tau);
    }
}

// With 31 x 31 = 961 components and order 3, a shared lambda gets 958 and separate ones 480.5 - 3
// = 477.5 each.
double BiGspline2::lambdaRank() const {
  // A shared lambda sees all T log-weights, one per margin half of them
  // (shapes as documented in the header).
  return (_equal_lambda ? _total_length : _total_length / 2.0) - _order;
}

void BiGspline2::updateLambda() {
  // The checking constructor refuses order 0, so this catches an object such as a
  // default-constructed one, which has no penalty to draw from.
  if (_order == 0) return;
  const double rank = lambdaRank();
  // A shared lambda needs a single draw because _penalty[0] already holds both margins. The
  // penalty has to match the current log-weights when this runs.
  const int nLambda = _equal_lambda ? 1 : 2;
  // _lambdaPriorShape holds the gamma shape, or under _SDUnif_ the lower
  // limit 1/S^2; drawLambda reads the one its prior needs.
  for (int m = 0; m < nLambda; m++)
    gsplineCommon::drawLambda(_lambda + m, _prior_for_lambda, _lambdaPriorShape[m],
                              _lambdaPriorInvScale[m], _lambdaPriorShape[m], _penalty[m], rank,
                              "BiGspline2_updateLambda: BiGspline2::updateLambda()");
  if (_equal_lambda) _lambda[1] = _lambda[0];
}

namespace {

// SD of log(lambda' / lambda) in the joint move of lambda and the log-weights.
const double kLambdaMoveSD = 1.0;

}  // namespace

// Metropolis-Hastings move that multiplies lambda by exp(eps) and pulls the log-weights towards
// their mean and trend by exp(-eps/2). The penalty is quadratic, so lambda times penalty stays the
// same: a factor 4 on lambda halves the deviations and quarters the penalty. What remains in the
// ratio is the Jacobian, the powers of lambda, its prior and the likelihood. Each early return
// leaves the state as it was, which amounts to a rejection.
void BiGspline2::moveLambdaWithWeights(const int* mixtureN, int N) {
  using namespace gsplineCommon;
  // At order 2 and above the centre of the move includes a trend supplied by _null, so the
  // null-space term has to be active; at order 1 the mean is enough.
  if (_prior_for_lambda == Fixed_ || _neighbor_system != separate ||
      (_order >= 2 && !_null.active()))
    return;
  const int T = _total_length, nLambda = _equal_lambda ? 1 : 2;
  // One eps serves both lambdas when they are separate, since a single shrink factor has to keep
  // both products of lambda and penalty unchanged.
  const double eps = kLambdaMoveSD * norm_rand(), grow = std::exp(eps);
  const double rank = lambdaRank();
  // Log Jacobian of the shrinkage. The order^2 polynomial directions that neither margin penalises
  // are held fixed, so with 961 components and order 2 only 957 directions shrink, each by
  // exp(-eps/2).
  double logRatio = -0.5 * (T - _order * _order) * eps;
  for (int m = 0; m < nLambda; m++) {
    const double now = _lambda[m], next = now * grow;
    if (_prior_for_lambda == Gamma_) {
      // The power of lambda is one more than in its full conditional density, because the step is
      // symmetric in log(lambda) and not in lambda.
      logRatio += ((rank + 1) / 2.0 + _lambdaPriorShape[m]) * eps -
                  _lambdaPriorInvScale[m] * (next - now);
    } else {
      if (next < _lambdaPriorShape[m]) return;  // below 1/S^2
      logRatio += rank / 2.0 * eps;
    }
  }

  double* a = _a.aP();
  double* aNew = _workD.aP();
  double mean = 0;
  for (int c = 0; c < T; c++) mean += a[c];
  mean /= T;
  if (_null.active()) {
    _null.refresh(a);
    _null.trend(aNew);
  } else {
    std::fill(aNew, aNew + T, 0.0);
  }
  const double shrink = std::exp(-0.5 * eps);
  double gain = 0, sumNew = 0;
  for (int c = 0; c < T; c++) {
    const double t = aNew[c] + mean;
    // t, the trend plus the mean, is the fixed point of the move; only the deviation from it is
    // scaled.
    aNew[c] = t + shrink * (a[c] - t);
    // The negated test also turns away NaN, before anything outside the scratch has been written.
    if (!(aNew[c] < kMaxLogWeight)) return;
    gain += mixtureN[c] * (aNew[c] - a[c]);
    sumNew += std::exp(aNew[c]);
  }
  // Change of the multinomial log-likelihood, sum N_k a_k - N log(sum exp(a_k)). It needs N equal
  // to the total of mixtureN and _sumexpa in step with the current log-weights.
  logRatio += gain - N * (std::log(sumNew) - std::log(_sumexpa));
  // A NaN ratio compares false and therefore counts as a rejection.
  if (!(std::log(unif_rand()) < logRatio)) return;

  // The proposal lives in _workD, which penalty() overwrites through diffPenalty(), so it has to
  // be copied into _a first.
  std::copy(aNew, aNew + T, a);
  for (int m = 0; m < nLambda; m++) _lambda[m] *= grow;
  if (_equal_lambda) _lambda[1] = _lambda[0];
  // A zero shift only rebuilds the exponentials and sums. _maxa and the effective flags are left
  // to the sweep that follows in update_alla_lambdaBi().
  recentre(0);
  penalty();
  _null.refresh(a);
}

// Log prior density of the given log-weights at the current lambda, without terms that do not
// depend on them, so only differences at the same lambda are meaningful. _a and _penalty are
// swapped out for the evaluation and restored afterwards; the exponentials, sums and _null state
// are not touched.
double BiGspline2::logWeightPrior(const double* a) {
  const double* keep = _a.aP();
  double saved[2] = {_penalty[0], _penalty[1]};
  // penalty() reads _a: a goes in and the current values come back
  std::vector<double> now(keep, keep + _total_length);
  std::copy(a, a + _total_length, _a.aP());
  penalty();
  // Under a shared lambda _penalty[0] already includes margin 1, so adding the second term would
  // count that margin twice.
  double lp = _lambda[0] * _penalty[0] + (_equal_lambda ? 0.0 : _lambda[1] * _penalty[1]);
  std::copy(now.begin(), now.end(), _a.aP());
  _penalty[0] = saved[0];
  _penalty[1] = saved[1];
  if (_null.active()) lp -= 0.5 * _null.kappa() * _null.quadFormOf(a);
  return lp;
}

// Replaces the log-weights and brings the state derived from them back in step. _maxa has to be
// set before markEffective(), which measures against it. The stored abscissae stay where they
// were.
void BiGspline2::setWeights(const double* aNew) {
  std::copy(aNew, aNew + _total_length, _a.aP());
  _maxa = _a.max();
  recentre(0);
  markEffective();
  penalty();
  _null.refresh(_a.aP());
}

// Subtracts shift from every log-weight, which leaves the normalised weights unchanged, and
// rebuilds exponentials, total and margin sums from scratch. shift has to be passed by value:
// callers hand in an element of _a, which becomes 0 partway through the loop.
void BiGspline2::recentre(double shift) {
  // Each full conditional moves with its log-weight: so do the stored
  // abscissae, which start the next adaptive rejection draws.
  if (shift != 0) {
    double* x = _abscis.aP();
    for (int i = 0; i < _abscis.length(); i++) x[i] -= shift;
  }
  double* a = _a.aP();
  double* expa = _expa.aP();
  double* sum1 = _sumexpa_margin[0].aP();
  double* sum2 = _sumexpa_margin[1].aP();
  // Every column adds to the sums of margin 0, so they are cleared up front; each sum of margin 1
  // belongs to one column and is cleared when that column starts.
  _sumexpa_margin[0].fillBy(0);
  _sumexpa = 0;
  for (int i2 = 0, c = 0; i2 < _length[1]; i2++) {
    sum2[i2] = 0;
    for (int i1 = 0; i1 < _length[0]; i1++, c++) {
      a[c] -= shift;
      expa[c] = guardedExp(a[c]);
      _sumexpa += expa[c];
      sum1[i1] += expa[c];
      sum2[i2] += expa[c];
    }
  }
}

// One full sweep: lambda given the stored penalty, the optional joint move, then each log-weight
// given all others. ipars[0] is the number of observations on entry; ipars[1] is overwritten with
// the count of the component being updated.
void BiGspline2::update_alla_lambdaBi(int* ipars, const int* mixtureN, const int* overrelax) {
  if (_order == 0) return;
  if (_type_update_a > gsplineCommon::ARSmode_) {
    Host::printErr("_type_update_a=%d\n", _type_update_a);
    errorR("Error in BiGspline2_updateWeights: update_alla_lambdaBi(). Not implemented "
           "_type_update_a");
  }
  updateLambda();
  if (_lambdaMove) moveLambdaWithWeights(mixtureN, ipars[0]);

  double* a = _a.aP();
  double* expa = _expa.aP();
  double* abscis = _abscis.aP();
  double* sum1 = _sumexpa_margin[0].aP();
  double* sum2 = _sumexpa_margin[1].aP();
  forEachInSweepOrder([&](int c, int j1, int j2) {
    const int ia[2] = {j1 - _K[0], j2 - _K[1]};
    ipars[1] = mixtureN[c];
    int overflow = 0;
    update_aBi(a + c, &overflow, expa + c, sum1 + j1, sum2 + j2, abscis + 3 * c, ia, ipars,
               overrelax);
    if (overflow) {
      // update_aBi() has stored a value too large to exponentiate and left the sums stale.
      // Shifting by that value makes it 0 and rebuilds them before the next component reads them.
      recentre(a[c]);
      _maxa = 0;
    }
  });

  // Re-centred on the largest log-weight when it left [-5, 10]. The sums are
  // rebuilt either way: the running ones of the sweep gather rounding error
  // over a long chain.
  _maxa = _a.max();
  // A largest log-weight of 12 shifts the grid by 12 and becomes 0; one of 3 stays, and the
  // abscissae with it.
  if (_maxa > 10 || _maxa < -5) {
    recentre(_maxa);
    _maxa = 0;
  } else {
    recentre(0);
  }
  markEffective();
  // The next call draws lambda from this value before it changes any log-weight.
  penalty();
  _null.refresh(a);
}

void BiGspline2::markEffective() {
  const double* a = _a.aP();
  int* effect = _effect.aP();
  _k_effect = 0;
  for (int c = 0; c < _total_length; c++) {
    // Compares on the log scale, so a component counts when its weight relative to the largest
    // exceeds exp(_log_null_w). This needs _maxa to match the current log-weights.
    effect[c] = a[c] - _maxa > _log_null_w;
    _k_effect += effect[c];
  }
}

namespace {

// Sum of the n terms p[0], p[stride], ... after one of them changed from
// oldTerm (part of `sum`) to newTerm: the running total when that is safe,
// the terms summed again when the old one carried most of the total (the
// subtraction would cancel the others away).
double replaceTerm(double sum, double oldTerm, double newTerm, const double* p, int n,
                   int stride) {
  // p must already hold the new term, since the second path sums it afresh. With terms 1e20 and 1,
  // taking 1e20 from the rounded total would leave 0 where 1 is right.
  if (oldTerm <= 0.5 * sum) return sum - oldTerm + newTerm;
  double s = 0;
  for (int j = 0; j < n; j++) s += p[j * stride];
  return s;
}

}  // namespace

void BiGspline2::update_aBi(double* a, int* overflow, double* expa, double* sum1, double* sum2,
                            double* abscis, const int* ia, const int* ipars,
                            const int* overrelax) {
  static const int dim = 2;
  // Holds the prior mean and precision of the log-weight, its current exponential and the current
  // total, in the order in which draw_a() is given them.
  double pars[4];
  full_a_parsBi(pars, pars + 1, ia, a);
  pars[2] = *expa;
  pars[3] = _sumexpa;
  double newa = *a;
  // An unbracketable full conditional (no mode) keeps the current value.
  mcmc_Gspline2::draw_a(&newa, abscis, _abscis_h, _abscis_hp, _ars_rwork, _ars_iwork, ia, &dim,
                        a, pars, ipars, &_type_update_a, overrelax,
                        "BiGspline2_updateWeights: BiGspline2::update_aBi");
  // (a shift of every log-weight, as after an overflow, leaves U'a as it is)
  _null.moved(ia[0] + _K[0] + _length[0] * (ia[1] + _K[1]), newa - *a);
  *a = newa;
  // The value is stored but its exponential and the sums are not, so the caller has to recentre on
  // it before anything reads them.
  if (newa >= gsplineCommon::kMaxLogWeight) {
    *overflow = 1;
    return;
  }
  *overflow = 0;
  const double old = *expa;
  *expa = guardedExp(newa);
  const int L1 = _length[0];
  const int i1 = ia[0] + _K[0], i2 = ia[1] + _K[1];
  // The new exponential is already in the grid, as replaceTerm() requires. The sum of margin 0
  // runs across columns in steps of L1, that of margin 1 down one contiguous column.
  _sumexpa = replaceTerm(_sumexpa, old, *expa, _expa.aP(), _total_length, 1);
  *sum1 = replaceTerm(*sum1, old, *expa, _expa.aP() + i1, _length[1], L1);
  *sum2 = replaceTerm(*sum2, old, *expa, _expa.aP() + i2 * L1, L1, 1);
}

// ---------------------------------------------------------------------------
// The random-effect interface
// ---------------------------------------------------------------------------

void BiGspline2::readAlloc(MatrixRect<int>* alloc, const int* array, int N) const {
  util_BiGspline2::array2allocBi(alloc, array, _K, N);
}

void BiGspline2::writeAlloc(int* array, const MatrixRect<int>& alloc, int N) const {
  util_BiGspline2::alloc2arrayBi(array, &alloc, _K, N);
}

void BiGspline2::countAlloc(MatrixRect<int>* mixtureN, const MatrixRect<int>& alloc,
                            int N) const {
  // Clears the counts first, so that nothing from an earlier allocation carries over.
  mixtureN->fillBy(0);
  util_BiGspline2::alloc2mixtureNBi(mixtureN->aP(), alloc.aP(), _total_length, N);
}

void BiGspline2::updateAlloc(MatrixRect<int>* alloc, MatrixRect<int>* mixtureN,
                             const double* b, const double* mean, int N) {
  util_BiGspline2::updateAllocBi(alloc->aP(), mixtureN->aP(), this, b, mean, N);
}

// Writes the layout that the constructor reads as lambdaA, two lambdas followed by the log-weights
// by columns, so the result can serve as a starting state. The target needs 2 + _total_length
// values.
void BiGspline2::writeState(double* lambdaA) const {
  lambdaA[0] = _lambda[0];
  lambdaA[1] = _lambda[1];
  for (int c = 0; c < _total_length; c++) lambdaA[2 + c] = _a.aP()[c];
}

void BiGspline2::writeRows(std::ofstream* const* files, bool withLogweights, int prec,
                           int width) const {
  const int writeLogw = withLogweights ? 1 : 0;
  // The files come in the order log-weights, weights, indices; the first is written only on
  // request.
  write_logweights2file(*files[0], *files[1], *files[2], &writeLogw, prec, width);
}

void BiGspline2::readAbscis(const double* abscis) {
  // NaN in the first place means that no abscissae were stored, and those set by the constructor
  // stay. Otherwise three values per component are read.
  if (!ISNAN(abscis[0])) std::copy(abscis, abscis + _abscis.length(), _abscis.aP());
}

// The target needs room for 3 * _total_length values; readAbscis() takes them back in the same
// order.
void BiGspline2::writeAbscis(double* abscis) const {
  std::copy(_abscis.aP(), _abscis.aP() + _abscis.length(), abscis);
}
