/*
 * Holds a normal mixture on a grid of equally weighted-by-exponential knots and runs the MCMC
 * updates of its log-weights a and smoothing parameter lambda. Everything lives in one State
 * object owned through _s: build fills it in a fixed order, and each sweep through
 * update_alla_lambda1 rewrites it. A sweep draws lambda from the stored penalty, may move lambda
 * and a jointly, draws the log-weights one by one or as a block, and restores the identifying
 * constraint. Exponentials, their sum, the penalty and the null-space term are derived from a, so
 * code that changes a must bring them up to date before the next step reads them. _workD is
 * scratch shared by several methods and keeps nothing between calls.
 */
#include "gspline/Gspline2.h"

#include <R.h>

#include <climits>
#include <algorithm>
#include <cmath>
#include <new>

#include "core/In_Output.h"
#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gmrf/GMRF.h"
#include "gmrf/GMRF_Gspline.h"
#include "gmrf/GMRF_Gspline_Util.h"
#include "gspline/gsplineCommon.h"
#include "gspline/mcmc_Gspline2.h"
#include "gspline/util_Gspline2.h"

using namespace gsplineCommon;

namespace {

// These messages go out with error flag 99, which marks a memory failure; the build message also
// covers sizes that do not fit an int.
const char* const kOomBuild = "Out of memory in Gspline2: Gspline2::Gspline2(...)";
const char* const kOomCopy = "Out of memory in Gspline2: Gspline2::Gspline2(const Gspline2&)";
const char* const kOomAssign = "Out of memory in Gspline2: Gspline2::operator=(const Gspline2&)";
// Passed as the place of an error by the sweep and also by setWeights.
const char* const kWhereWeights = "Gspline2_updateWeights: Gspline2::update_alla_lambda1()";

// Scale parameter of the joint proposal of the block update.
const double kBlockF = 1.1;
// Repair size of the Cholesky factorisation in the block update.
const double kBlockEps = 1e-6;
// SD of log(lambda' / lambda) in the joint move of lambda and the log-weights.
const double kLambdaMoveSD = 1.0;

// One 1 x length[m] matrix per margin.
std::vector<MatrixRect<double>> perMargin(const MatrixRect<int>& length, int rows = 1) {
  // With rows = 3, as for the abscissae, the three values of knot j start at position 3 * j.
  std::vector<MatrixRect<double>> v(length.length());
  for (int m = 0; m < length.length(); m++) v[m] = MatrixRect<double>(rows, length.aP()[m]);
  return v;
}

// -1/2 sum (Delta^order a)^2 of n log-weights, differenced in work.
double penaltyOf(double* work, const double* a, int order, int n) {
  // The differencing overwrites its input, so it runs on a copy; work needs room for n values.
  // With order 1 and a = (0, 1, 3) the differences are 1 and 2 and the result is -(1 + 4) / 2 =
  // -2.5.
  for (int j = 0; j < n; j++) work[j] = a[j];
  diff(work, &order, &n);
  double s = 0.0;
  for (int j = 0; j < n - order; j++) s += work[j] * work[j];
  return -0.5 * s;
}

// Runs f and reports an allocation failure with this object's message (flag 99).
template <class F>
void withMemory(const char* message, F f) {
  // Both a plain allocation failure and a returnR that already carries flag 99 end up under this
  // message. A returnR with another flag passes through unchanged, so argument errors raised
  // inside f keep their own text.
  try {
    f();
  } catch (const std::bad_alloc&) {
    errorR(message, 99);
  } catch (const returnR& e) {
    if (e.errflag() == 99) errorR(message, 99);
    throw;
  }
}

}  // namespace

Gspline2::Gspline2() : _s(new State) {}

Gspline2::Gspline2(const GsplineSettings& g, const double* sigmaKnots, const int* identPar,
                   const double* lambdaPriorPar, const double* lambdaA, const double* REInvVar)
    : _s(new State) {
  build(g, sigmaKnots, identPar, lambdaPriorPar, lambdaA, REInvVar);
}

// The unnamed pointer between identPar and lambdaPriorPar is accepted but not read; the rest is
// decoded and handed to the constructor above.
Gspline2::Gspline2(const int* dimPar, const int* typePar, const double* sigmaKnots,
                   const int* identPar, const double*, const double* lambdaPriorPar,
                   const double* lambdaA, const double* REInvVar)
    : Gspline2(GsplineSettings::decode(dimPar, typePar), sigmaKnots, identPar, lambdaPriorPar,
               lambdaA, REInvVar) {}

// The base part is default-constructed and not copied from G; what the copy takes over is the
// content of State.
Gspline2::Gspline2(const Gspline2& G) : GsplineRE() {
  withMemory(kOomCopy, [&] { _s.reset(new State(*G._s)); });
}

Gspline2& Gspline2::operator=(const Gspline2& G) {
  if (this == &G) return *this;
  // the copy is complete before the target changes
  std::unique_ptr<State> fresh;
  withMemory(kOomAssign, [&] { fresh.reset(new State(*G._s)); });
  // After the swap, fresh holds the old state and frees it on return. If the copy fails, control
  // never gets here and the target keeps its state.
  _s.swap(fresh);
  return *this;
}

Gspline2::~Gspline2() {}

// sigmaKnots holds dim standard deviations followed by the knots of each margin, and lambdaA holds
// dim lambdas followed by the log-weights of each margin. The steps depend on each other: lengths
// come before storage, exponentials before the moments, and the prior and null-space term before
// the starting abscissae.
void Gspline2::build(const GsplineSettings& g, const double* sigmaKnots, const int* identPar,
                     const double* lambdaPriorPar, const double* lambdaA,
                     const double* REInvVar) {
  State& s = *_s;

  // 1-2. dimension
  s._dim = g.dim;
  if (s._dim < 0) errorR("Error in Gspline2: Gspline2::Gspline2(...), _dim < 0");
  // With dimension 0 nothing further is set up, so the object has no grid to work on.
  if (s._dim == 0) return;
  const int dim = s._dim;

  withMemory(kOomBuild, [&] {
    // 3. grid sizes; a K the lengths cannot hold is refused before any
    // storage is taken
    for (int m = 0; m < dim; m++)
      if (g.K[m] < 0 || g.K[m] > (INT_MAX - 1) / 2) {
        Host::printErr("margin=%d, K=%d\n", m, g.K[m]);
        errorR("Error in Gspline2: Gspline2::Gspline2(...), K must be a non-negative integer "
               "of ordinary size");
      }
    s._K = MatrixRect<int>(1, dim, g.K.data(), 0);
    s._length = MatrixRect<int>(1, dim);
    // Each length fits an int because of the bound on K, but their sum may not, so it is added up
    // in a wider type and checked before it is narrowed.
    long long total = 0;
    for (int m = 0; m < dim; m++) {
      s._length.aP()[m] = 2 * s._K.aP()[m] + 1;
      total += s._length.aP()[m];
    }
    if (total > INT_MAX) errorR(kOomBuild, 99);
    s._total_length = int(total);
    s._max_length = s._length.max();
    // Sized for the longest margin, so it serves one margin at a time.
    s._workD = MatrixRect<double>(1, s._max_length);
    s._workI = MatrixRect<int>(1, s._max_length);
    s._log_null_w = MatrixRect<double>(1, dim);
    for (int m = 0; m < dim; m++) s._log_null_w.aP()[m] = logNullWeight(s._length.aP()[m]);

    // 4. codes
    s._equal_lambda = g.equalLambda;
    s._lambdaMove = g.lambdaMove;
    s._prior_for_lambda = g.priorLambda;
    if (s._prior_for_lambda < Fixed_ || s._prior_for_lambda > SDUnif_)
      errorR("Error in Gspline2: Gspline2::Gspline2(...), unknown _prior_for_lambda");
    s._order = MatrixRect<int>(1, dim, g.order.data(), 0);
    s._sigma = MatrixRect<double>(1, dim, sigmaKnots, 0);
    s._invsigma2 = MatrixRect<double>(1, dim);

    // 5-6.
    s._knots = perMargin(s._length);
    s._knots2 = perMargin(s._length);
    s._a = perMargin(s._length);
    s._expa = perMargin(s._length);
    s._sumexpa = MatrixRect<double>(1, dim);
    s._penalty = MatrixRect<double>(1, dim);
    s._lambda = MatrixRect<double>(1, dim, lambdaA, 0);
    // A shared lambda takes the first input value for every margin.
    if (s._equal_lambda) s._lambda.fillBy(lambdaA[0]);

    // 7. knots and log-weights, margin by margin
    const double* knotsIn = sigmaKnots + dim;
    // Both input pointers advance by the length of each margin, so they always stand at the first
    // value of margin m when its pass begins.
    const double* aIn = lambdaA + dim;
    for (int m = 0; m < dim; m++) {
      const int n = s._length.aP()[m];
      const double sigma = s._sigma.aP()[m];
      s._invsigma2.aP()[m] = 1.0 / (sigma * sigma);
      double* knots = s._knots[m].aP();
      double* a = s._a[m].aP();
      for (int j = 0; j < n; j++) knots[j] = knotsIn[j];
      for (int j = 0; j < n; j++) a[j] = aIn[j];
      knotsIn += n;
      aIn += n;
      s._penalty.aP()[m] = penaltyOf(s._workD.aP(), a, s._order.aP()[m], n);
      double sum = 0.0;
      for (int j = 0; j < n; j++) {
        s._expa[m].aP()[j] = guardedExp(a[j]);
        sum += s._expa[m].aP()[j];
        s._knots2[m].aP()[j] = knots[j] * knots[j];
      }
      s._sumexpa.aP()[m] = sum;
    }

    // 8.
    s._gMean = MatrixRect<double>(1, dim);
    s._gVar = MatrixRect<double>(1, dim);
    // Needs the knots, sigmas, exponentials and their sums set above.
    gMoments();

    // 9. the mixture on the scale of the random effect
    s._knotsScaled = perMargin(s._length);
    s._sigmaScaled = MatrixRect<double>(1, dim);
    s._invsigma2Scaled = MatrixRect<double>(1, dim);
    // REInvVar is a lower triangle packed by columns, and the index picks its diagonal. For dim =
    // 3 it gives 0, 3 and 5, the first entries of columns of length 3, 2 and 1.
    for (int m = 0; m < dim; m++) scaleMargin(m, REInvVar[m * (2 * dim - m + 1) / 2]);

    // 10. prior of lambda
    s._lambdaPriorPar = MatrixRect<double>(2, dim);
    s._lambdaPriorShape = MatrixRect<double>(1, dim);
    s._lambdaPriorInvScale = MatrixRect<double>(1, dim);
    for (int m = 0; m < dim; m++) {
      // With a shared lambda every margin reads the prior parameters of the first.
      const int src = s._equal_lambda ? 0 : m;
      double* par = s._lambdaPriorPar.aP() + 2 * m;
      switch (s._prior_for_lambda) {
        case Gamma_:
          // The input lists all shapes first and then all inverse scales, while _lambdaPriorPar,
          // which the block update reads, keeps them as one pair per margin.
          s._lambdaPriorShape.aP()[m] = lambdaPriorPar[src];
          s._lambdaPriorInvScale.aP()[m] = lambdaPriorPar[dim + src];
          par[0] = s._lambdaPriorShape.aP()[m];
          par[1] = s._lambdaPriorInvScale.aP()[m];
          break;
        case SDUnif_: {
          // A standard deviation bounded by S means lambda is at least 1/S^2, and that bound is
          // stored in the shape slot. S = 2 gives 0.25. Readers of _lambdaPriorShape must
          // therefore look at _prior_for_lambda first.
          const double S = lambdaPriorPar[src];
          s._lambdaPriorShape.aP()[m] = 1.0 / (S * S);
          par[1] = s._lambdaPriorShape.aP()[m];
          break;
        }
        default:
          break;
      }
    }

    // 11-13. constraint, reference, update type
    s._aIdent = identPar[0];
    if (s._aIdent < Mean_ || s._aIdent > General_) {
      Host::printErr("_aIdent = %d\n", s._aIdent);
      errorR("Error in Gspline2: Gspline2::Gspline2(...), incorrect _aIdent argument");
    }
    // The reference is counted from the middle knot, from -K to K; the array position is the
    // reference plus K.
    s._aReference = MatrixRect<int>(1, dim, identPar + 1, 0);
    for (int m = 0; m < dim; m++) {
      const int K = s._K.aP()[m], ref = s._aReference.aP()[m];
      if (ref < -K || ref > K) {
        Host::printErr("_dim=%d,  margin=%d, _aReference=%d,  _K=%d\n", dim, m, ref, K);
        errorR("Error in Gspline2: Gspline2::Gspline2(...), _aReference out of range");
      }
    }
    s._type_update_a = g.updateA;
    if (s._type_update_a < Slice_ || s._type_update_a > Block_) {
      Host::printErr("_type_update_a = %d\n", s._type_update_a);
      errorR("Error in Gspline2: Gspline2::Gspline2(...), incorrect _type_update_a argument");
    }

    // 14-16. starting abscissae and the sampler's work areas
    s._abscis = perMargin(s._length, 3);
    // Other dimensions are refused here, so the code below and the updates can address margin 0
    // directly.
    if (dim != 1) {
      Host::printErr("_dim=%d\n", dim);
      errorR("Error in Gspline2: Gspline2::Gspline2(...). Starting abscissae for ARS not "
             "implemented for _dim != 1");
    }
    // the prior conditionals need a full stencil of differences at each end
    const int order = s._order.aP()[0], K = s._K.aP()[0];
    if (order >= 1 && order <= 3 && K < order) {
      Host::printErr("K=%d, _order=%d\n", K, order);
      errorR("Error in Gspline2: Gspline2::Gspline2(...), K must not be below the order of the "
             "difference penalty");
    }
    // Order 0 is the proper prior a_j ~ N(0, 1/lambda) of the log-weights
    // other than the reference, which stays 0. Under the mean constraint a
    // draw from that prior followed by centring would not leave the centred
    // posterior invariant (the prior is not shift invariant), and the block
    // step's constraint is built for the improper difference priors.
    if (order == 0 && s._aIdent != Reference_)
      errorR("Error in Gspline2: Gspline2::Gspline2(...), _order = 0 needs the reference "
             "constraint (_aIdent = _Reference_)");
    if (order == 0 && s._type_update_a == Block_)
      errorR("Error in Gspline2: Gspline2::Gspline2(...), _order = 0 is not available with the "
             "block update of the log-weights");
    s._weight_prior = g.weightPrior;
    if (s._weight_prior == NullSpace_) s._null.build(s._length.aP(), 1, order);
    // The updates keep the current reference's log-weight at exactly 0 and
    // move the reference to a log-weight above 10, but a continued chain is
    // built with the reference it started from: the zero log-weight (the
    // last, as among equal maxima) is the current one. Order 0 never moves it.
    if (s._aIdent == Reference_ && order >= 1) {
      const double* a = s._a[0].aP();
      // If the given reference already has log-weight 0, or no log-weight is 0, it stays. With K =
      // 2, reference 0 and a = (1, 0, 3, 0, 2), the scan from the top stops at position 3 and the
      // reference becomes 1.
      int& ref = s._aReference.aP()[0];
      if (a[ref + K] != 0.0)
        for (int j = 2 * K; j >= 0; j--)
          if (a[j] == 0.0) {
            ref = j - K;
            break;
          }
    }
    // Has to come before the starting abscissae, because full_a_pars1 adds the null-space term to
    // the moments they are built from.
    s._null.refresh(s._a[0].aP());
    find_start_abscis1();
    s._ars_iwork = MatrixRect<int>(1, kArsIwork);
    s._ars_rwork = MatrixRect<double>(1, kArsRwork);
    s._abscis_h = MatrixRect<double>(1, 3);
    s._abscis_hp = MatrixRect<double>(1, 3);

    // 17-18. block update
    setupBlockUpdate();
  });
}

void Gspline2::setupBlockUpdate() {
  State& s = *_s;
  const long long n = s._total_length;
  // The first size is a packed lower triangle with its diagonal and the second one without it. For
  // n = 31 the five sizes are 496, 465, 1149, 684 and 36. They are computed in a wide type so that
  // a large grid is refused instead of wrapping round.
  const long long sizes[5] = {n * (n + 1) / 2, n * (n - 1) / 2,
                              n * (n + 1) / 2 + n * (n - 1) / 2 + 6 * n + 2,
                              n * (n - 1) / 2 + 7 * n + 2, n + 5};
  for (int k = 0; k < 5; k++) {
    if (sizes[k] > INT_MAX) errorR(kOomBuild, 99);
    s._bu_sizes[k] = int(sizes[k]);
  }
  const int L = s._total_length;
  s._w = MatrixRect<double>(1, L);
  s._Da = MatrixRect<double>(1, L);
  s._tDDa = MatrixRect<double>(1, L);
  s._Q = MatrixLT<double>(L);
  s._diffOper = MatrixRect<int>(1, s._order.aP()[0] + 1);
  // the block step lays out more scratch than the first work size holds
  const int need = GMRF_Gspline::workLength_update(L);
  s._bu_work1 = MatrixRect<double>(1, need > s._bu_sizes[2] ? need : s._bu_sizes[2]);
  s._bu_work2 = MatrixRect<double>(1, s._bu_sizes[3]);
  s._bu_work3 = MatrixRect<double>(1, s._bu_sizes[4]);
  // The other update types get the storage but not its contents: the difference operator, Q and
  // the derived vectors are filled for the block update alone.
  if (s._type_update_a != Block_) return;
  if (s._null.active()) {
    s._P1 = MatrixRect<double>(1, s._bu_sizes[0]);
    s._null.packedProjector(s._P1.aP());
  }
  diff_operator(s._diffOper.aP(), s._order.aP());
  Q_matrix(s._Q.aP(), s._order.aP(), &L);
  // Reads _diffOper, so the operator must be set first.
  refreshDerived();
  GMRF::dscale_norm_const(kBlockF, s._dscale_pars);
}

// The block update's view of the log-weights: exponentials, total,
// differences, penalty, D'Da, floored weights.
void Gspline2::refreshDerived() {
  State& s = *_s;
  // Under the block update this has to follow every change of the log-weights made outside
  // GMRF_Gspline::update, which starts its next step from these stored values.
  GMRF_Gspline_Util::update4_ll12(s._expa[0].aP(), s._sumexpa.aP(), s._Da.aP(), s._penalty.aP(),
                                  s._tDDa.aP(), s._w.aP(), &s._minw, s._a[0].aP(),
                                  s._order.aP(), s._diffOper.aP(), &s._total_length);
}

// Dividing by the root of the precision takes the mixture to the scale of the random effect.
// Precision 4 turns sigma 0.5 into 0.25, its inverse variance 4 into 16 and a knot at 1 into 0.5.
// The unscaled values are the starting point each time, so repeated calls do not compound. The
// precision must be positive.
void Gspline2::scaleMargin(const int& m, const double& precision) {
  State& s = *_s;
  const double root = std::sqrt(precision);
  const int n = s._length.aP()[m];
  s._sigmaScaled.aP()[m] = s._sigma.aP()[m] / root;
  s._invsigma2Scaled.aP()[m] = 1.0 / (s._sigmaScaled.aP()[m] * s._sigmaScaled.aP()[m]);
  const double* knots = s._knots[m].aP();
  double* scaled = s._knotsScaled[m].aP();
  for (int j = 0; j < n; j++) scaled[j] = knots[j] / root;
}

namespace {

// Mixture mean and the spread of the knots about it, with weights
// proportional to e (total their sum).
void knotMoments(double* mean, double* spread, const double* e, double total, const double* mu,
                 int n) {
  // The mean is finished first because the second pass measures distances from it. Weights (1, 2,
  // 1) on knots (-1, 0, 1) give mean 0 and spread 2/4 = 0.5. The total must be finite and not
  // zero.
  double m = 0.0;
  for (int j = 0; j < n; j++) m += e[j] * mu[j];
  m /= total;
  double v = 0.0;
  for (int j = 0; j < n; j++) v += e[j] * (mu[j] - m) * (mu[j] - m);
  *mean = m;
  *spread = v / total;
}

}  // namespace

void Gspline2::gMoments() {
  State& s = *_s;
  for (int m = 0; m < s._dim; m++) {
    const int n = s._length.aP()[m];
    const double* mu = s._knots[m].aP();
    const double total = s._sumexpa.aP()[m];
    double mean, spread;
    // A NaN total fails this test too and takes the other branch.
    if (total > 0.0 && total < R_PosInf) {
      knotMoments(&mean, &spread, s._expa[m].aP(), total, mu, n);
    } else {
      // The exponentials overflowed (the block update bounds them only at
      // exp(115)) or all vanished: weights relative to the largest log-weight.
      const double* a = s._a[m].aP();
      double* e = s._workD.aP();
      double top = a[0];
      for (int j = 1; j < n; j++)
        if (a[j] > top) top = a[j];
      double sum = 0.0;
      // The largest log-weight gets weight 1, so the sum is at least 1 and cannot overflow. For a
      // = (1000, 999) the weights are 1 and about 0.368, although exp(1000) itself is infinite.
      for (int j = 0; j < n; j++) sum += e[j] = std::exp(a[j] - top);
      knotMoments(&mean, &spread, e, sum, mu, n);
    }
    const double sigma = s._sigma.aP()[m];
    s._gMean.aP()[m] = mean;
    // The variance of a mixture with a common component variance is that variance plus the spread
    // of the component means.
    s._gVar.aP()[m] = sigma * sigma + spread;
  }
}

// Overwrites _workD, so length may not exceed the longest margin and a should not point into that
// buffer.
void Gspline2::penalty(double* penalty, const double* a, const int* order, const int* length) {
  *penalty = penaltyOf(_s->_workD.aP(), a, *order, *length);
}

void Gspline2::print() const {
  const State& s = *_s;
  Host::print("\nObject of class Gspline2:\n");
  Host::print("===========================\n");
  Host::print("dim=%d,  sum_n_knots=%d,  max_n_knots=%d\n", s._dim, s._total_length,
              s._max_length);
  for (int m = 0; m < s._dim; m++) {
    Host::print("\nMargin %d (K=%d, n_knots=%d, sigma=%g, invsigma2=%g):\n", m, s._K.aP()[m],
                s._length.aP()[m], s._sigma.aP()[m], s._invsigma2.aP()[m]);
    Host::print("          knots: ");
    s._knots[m].print(0, -1);
    Host::print("    log-weights: ");
    s._a[m].print(0, -1);
    Host::print("\n    g-Mean=%g,  g-Var=%g", s._gMean.aP()[m], s._gVar.aP()[m]);
    Host::print("\n    sum(exp(a))=%g,  log(null_w)=%g", s._sumexpa.aP()[m],
                s._log_null_w.aP()[m]);
    Host::print("\n");
  }
}

void Gspline2::write_logweights2file(std::ofstream& file, const int& prec,
                                     const int& width) const {
  // The row buffer belongs to the state and is reused between calls; the log-weights of all
  // margins go into one row, first margin first.
  std::string& row = _s->_row;
  In_Output::startRow(row, _s->_total_length, prec, width);
  for (int m = 0; m < _s->_dim; m++)
    In_Output::appendValues(row, _s->_a[m].aP(), _s->_length.aP()[m], prec, width);
  In_Output::writeRow(file, row);
}

// ---- updates ----

void Gspline2::updateLambda() {
  // Draws lambda given the log-weights through _penalty, which must belong to the current a. A
  // fixed lambda is left alone.
  State& s = *_s;
  if (s._dim != 1)
    errorR("Error in Gspline2_updateLambda: Gspline2::updateLambda(). Not (yet) implemented "
           "for _dim <> 1");
  const int k = s._order.aP()[0];
  if (s._prior_for_lambda == Fixed_) return;
  // order 0: the penalty has one term per free log-weight (all but the
  // reference); order k: L - k differences
  const int rank = k == 0 ? s._total_length - 1 : s._total_length - k;
  // The stored shape is passed twice: once as the gamma shape and once as the lower bound 1/S^2 of
  // the uniform prior. Which reading applies follows from the prior code.
  drawLambda(s._lambda.aP(), s._prior_for_lambda, s._lambdaPriorShape.aP()[0],
             s._lambdaPriorInvScale.aP()[0], s._lambdaPriorShape.aP()[0], s._penalty.aP()[0],
             rank, "Gspline2_updateLambda: Gspline2::updateLambda()");
}

// Fills trend with the part of a that the joint move leaves in place: the mean for order 1 and
// above, plus the null-space trend when that prior is active. Under order 0 the trend is zero, so
// the move shrinks or stretches a about 0 and a reference at 0 stays there. trend must not overlap
// a, which is still read while trend is filled.
void Gspline2::weightTrend(const double* a, double* trend) {
  State& s = *_s;
  const int k = s._order.aP()[0], L = s._total_length;
  double mean = 0.0;
  if (k > 0) {
    for (int j = 0; j < L; j++) mean += a[j];
    mean /= L;
  }
  if (s._null.active()) {
    s._null.refresh(a);
    s._null.trend(trend);
  } else {
    for (int j = 0; j < L; j++) trend[j] = 0.0;
  }
  for (int j = 0; j < L; j++) trend[j] += mean;
}

// A Metropolis-Hastings step that scales the log-weights along with lambda. It does nothing for a
// fixed lambda, nor for order 2 and above without the null-space prior, since weightTrend then
// supplies only the mean. N must be the total of the counts in mixtureN.
void Gspline2::moveLambdaWithWeights(const int* mixtureN, int N) {
  State& s = *_s;
  const int k = s._order.aP()[0], L = s._total_length;
  if (s._prior_for_lambda == Fixed_ || (k >= 2 && !s._null.active())) return;
  const double lambda = s._lambda.aP()[0];
  // The step is symmetric on the log scale, which brings the factor lambda'/lambda into the
  // acceptance ratio.
  const double eps = kLambdaMoveSD * norm_rand();
  const double lambdaNew = lambda * std::exp(eps);
  // the prior the Gibbs draw of lambda is exact for, lambda^e exp(-rate lambda)
  double e = -1.0, rate = 0.0;
  // For the uniform prior e stays -1 and rate 0, so the lambda terms of the ratio vanish and only
  // the likelihood decides. A gamma shape of 1 gives e = 0.5 and a term 1.5 eps.
  if (s._prior_for_lambda == Gamma_) {
    e = s._lambdaPriorShape.aP()[0] - 0.5;
    rate = s._lambdaPriorInvScale.aP()[0];
  } else if (lambdaNew < s._lambdaPriorShape.aP()[0]) {
    return;  // below 1/S^2
  }

  // a' = t + c (a - t): lambda' a'D'Da' = lambda a'D'Da and the trend t is
  // kept, so the prior of a given lambda and the Jacobian c^rank cancel;
  // left are lambda's prior, the proposal's lambda'/lambda and the
  // allocations' likelihood
  double* a = s._a[0].aP();
  double* aNew = s._workD.aP();  // free until penaltyOf below
  weightTrend(a, aNew);
  // Going from lambda = 1 to 4 gives c = 0.5: deviations from the trend halve, their squares fall
  // to a quarter, and lambda times the penalty is unchanged.
  const double c = std::sqrt(lambda / lambdaNew);
  double gain = 0.0, sumNew = 0.0;
  for (int j = 0; j < L; j++) {
    aNew[j] += c * (a[j] - aNew[j]);
    // Written as a negation so that a NaN is turned down as well; nothing in the state has changed
    // yet except scratch.
    if (!(aNew[j] < kMaxLogWeight)) return;
    gain += mixtureN[j] * (aNew[j] - a[j]);
    sumNew += std::exp(aNew[j]);
  }
  // _sumexpa must be the sum for the current a, since it stands for the old normalising constant.
  const double logRatio = gain - N * (std::log(sumNew) - std::log(s._sumexpa.aP()[0])) +
                          (e + 1.0) * eps - rate * (lambdaNew - lambda);
  // A NaN ratio also counts as a rejection.
  if (!(std::log(unif_rand()) < logRatio)) return;

  double* expa = s._expa[0].aP();
  // aNew still lies in _workD here, so the copy has to finish before penaltyOf reuses that buffer
  // below.
  for (int j = 0; j < L; j++) storeLogWeight(a + j, expa + j, aNew[j]);
  s._sumexpa.aP()[0] = sumOf(expa, L);
  s._lambda.aP()[0] = lambdaNew;
  s._penalty.aP()[0] = penaltyOf(s._workD.aP(), a, k, L);
  s._null.refresh(a);
}

// a points at the log-weight of knot ia itself, not at the start of the array, and neighbours are
// reached relative to it. It must therefore point into a complete vector of 2K + 1 log-weights.
void Gspline2::full_a_pars1(double* mean, double* prec, const int* ia, const double* a) const {
  const State& s = *_s;
  const int K = s._K.aP()[0], k = s._order.aP()[0];
  if (*ia < -K || *ia > K) {
    Host::printErr("K=%d, ia=%d\n", K, *ia);
    errorR("Error in Gspline2_updateWeights: Gspline2::full_a_pars1(). Argument ia out of the "
           "range");
  }
  if (k < 0 || k > 3) {
    Host::printErr("_order=%d\n", k);
    errorR("Error in Gspline2_updateWeights: Gspline2::full_a_pars1(). Unimplemented _order.");
  }
  // Under order 0 the log-weights are independent a priori, so no neighbours enter and the
  // precision is lambda itself.
  if (k == 0) {
    *mean = 0.0;
    *prec = s._lambda.aP()[0];
    return;
  }
  priorMoments(mean, prec, a, *ia + K, 2 * K + 1, 1, k, s._lambda.aP()[0]);
  s._null.addTo(mean, prec, *ia + K, *a);
}

void Gspline2::find_start_abscis1() {
  State& s = *_s;
  if (s._dim != 1)
    errorR("Error in Gspline2_updateWeights: Gspline2::find_start_abscis1. Implemented only for "
           "UNIVARIATE G-splines");
  const int K = s._K.aP()[0];
  const double* a = s._a[0].aP();
  double* abscis = s._abscis[0].aP();
  // The three starting points of each knot come from the prior conditional mean and precision
  // alone; the allocation counts play no part.
  for (int ia = -K; ia <= K; ia++) {
    double mu, tau;
    full_a_pars1(&mu, &tau, &ia, a + ia + K);
    mcmc_Gspline2::start_abscis(abscis + 3 * (ia + K), mu, tau);
  }
}

// Draws one log-weight given the others. a, expa and abscis must point at the entries of knot ia
// within the stored arrays, because the sum and the null-space term are updated on that basis.
void Gspline2::update_a1(double* a, double* expa, double* abscis, const int* ia,
                         const int* ipars, const int* overrelax) {
  State& s = *_s;
  static const int one = 1;
  double pars[4];
  // pars carries the prior mean, the prior precision, exp(a) and the sum of exponentials, in that
  // order.
  full_a_pars1(pars, pars + 1, ia, a);
  pars[2] = *expa;
  pars[3] = s._sumexpa.aP()[0];
  const double before = *a;
  double newa;
  mcmc_Gspline2::draw_a(&newa, abscis, s._abscis_h.aP(), s._abscis_hp.aP(), s._ars_rwork.aP(),
                        s._ars_iwork.aP(), ia, &one, a, pars, ipars, &s._type_update_a,
                        overrelax, "Gspline2_updateWeights: Gspline2::update_a1");
  // The old exponential is kept because the next call overwrites it and the sum needs it for the
  // replacement.
  const double old = *expa;
  storeLogWeight(a, expa, newa);
  // The change is measured on the stored value, so the null-space term follows what a really
  // holds.
  s._null.moved(*ia + s._K.aP()[0], *a - before);
  // The next log-weight drawn reads this sum as part of its likelihood, so it cannot wait until
  // the end of the sweep.
  s._sumexpa.aP()[0] = replaceInSum(s._sumexpa.aP()[0], old, s._expa[0].aP(), s._total_length,
                                    *ia + s._K.aP()[0]);
}

// One full sweep. ipars[0] is the number of allocated observations, and ipars[1] is overwritten
// with the count of each knot in turn when the log-weights are drawn singly.
void Gspline2::update_alla_lambda1(int* ipars, const int* mixtureN, const int* overrelax) {
  State& s = *_s;
  const int K = s._K.aP()[0], k = s._order.aP()[0], L = s._total_length;
  double* a = s._a[0].aP();
  double* expa = s._expa[0].aP();

  if (s._type_update_a == Block_) {
    if (s._aIdent == General_)
      errorRf(1, "Error in %s. _aIdent=_General_ not implemented", kWhereWeights);
    // the block step numbers the log-weights from 0
    int iref = s._aReference.aP()[0] + K, accepted;
    static const int noScaleProposal = 0;
    GMRF_Gspline::FixedTerm nullTerm;
    if (s._null.active()) {
      nullTerm.P = s._P1.aP();
      nullTerm.kappa = s._null.kappa();
    }
    // The block step receives pointers into the state and works on lambda, the log-weights and
    // their derived quantities together, which is why this branch returns without the single draws
    // below.
    GMRF_Gspline::update(&accepted, a, s._lambda.aP(), expa, s._sumexpa.aP(), s._w.aP(),
                         &s._minw, s._Da.aP(), s._tDDa.aP(), s._penalty.aP(), s._bu_work1.aP(),
                         s._bu_work2.aP(), s._bu_work3.aP(), mixtureN, &s._prior_for_lambda,
                         s._lambdaPriorPar.aP(), s._dscale_pars, s._Q.aP(), s._order.aP(),
                         s._diffOper.aP(), &kBlockEps, &s._aIdent, &iref, &L, ipars,
                         &noScaleProposal, s._null.active() ? &nullTerm : nullptr);
    // Moving the reference shifts the log-weights, so the derived values are rebuilt; the position
    // is turned back to the -K to K scale before it is stored.
    if (accepted && s._aIdent == Reference_ && moveReference(a, &iref, L)) {
      s._aReference.aP()[0] = iref - K;
      refreshDerived();
    }
    return;
  }

  // Uses the penalty left by the previous sweep, build or setWeights, so each of them has to leave
  // it current.
  updateLambda();
  if (s._lambdaMove) moveLambdaWithWeights(mixtureN, ipars[0]);
  // passes from -K, -K + 1, ..., -K + k, each in steps of k + 1; under order
  // 0 the reference is not a parameter (held at 0) and is skipped
  const int skip = k == 0 ? s._aReference.aP()[0] : K + 1;
  // Knots in one pass lie k + 1 apart and share no difference term. With K = 3 and order 2 the
  // passes are -3, 0, 3, then -2, 1, then -1, 2. For order 1 and above skip is K + 1, which ia
  // never reaches.
  for (int start = -K; start <= -K + k; start++)
    for (int ia = start; ia <= K; ia += k + 1) {
      if (ia == skip) continue;
      ipars[1] = mixtureN[ia + K];
      update_a1(a + ia + K, expa + ia + K, s._abscis[0].aP() + 3 * (ia + K), &ia, ipars,
                overrelax);
    }

  // Under order 0 the reference is not drawn and stays 0 (a start elsewhere
  // is shifted once); moving it to a large log-weight would change the prior
  // of the others mid-chain.
  int iref = s._aReference.aP()[0] + K;
  // identify may choose another reference, hence the position is passed by pointer and written
  // back.
  if (k > 0) {
    identify(a, &iref, L, s._aIdent, kWhereWeights);
    s._aReference.aP()[0] = iref - K;
  } else if (a[iref] != 0.0) {
    // Copied first, because the loop sets a[iref] itself to 0 on the way and later entries still
    // need the shift.
    const double shift = a[iref];
    for (int j = 0; j < L; j++) a[j] -= shift;
  }
  // The constraint moved the log-weights, so all exponentials are rebuilt; summing them afresh
  // also drops the rounding gathered by the single replacements.
  for (int j = 0; j < L; j++) storeLogWeight(a + j, expa + j, a[j]);
  s._sumexpa.aP()[0] = sumOf(expa, L);
  // Stored for the lambda draw of the next sweep.
  s._penalty.aP()[0] = penaltyOf(s._workD.aP(), a, k, L);
  // the shift leaves U'a as it was; summed afresh against rounding
  s._null.refresh(a);
}

// ---- the random-effect interface ----

void Gspline2::readAlloc(MatrixRect<int>* alloc, const int* array, int N) const {
  util_Gspline2::array2alloc(alloc, array, K(), dim(), N);
}

void Gspline2::writeAlloc(int* array, const MatrixRect<int>& alloc, int N) const {
  util_Gspline2::alloc2array(array, &alloc, K(), dim(), N);
}

void Gspline2::countAlloc(MatrixRect<int>* mixtureN, const MatrixRect<int>& alloc,
                          int N) const {
  util_Gspline2::alloc2mixtureN(mixtureN, alloc.aP(), K(), dim(), N);
}

void Gspline2::updateAlloc(MatrixRect<int>* alloc, MatrixRect<int>* mixtureN, const double* b,
                           const double* mean, int N) {
  // The whole object is handed over, so the allocations are drawn with its current weights and
  // scaled knots.
  util_Gspline2::updateAlloc1(alloc->aP(), mixtureN, this, b, mean, N);
}

// Writes the lambdas and then the log-weights margin by margin, the layout build reads from
// lambdaA, so the output can start a continued chain.
void Gspline2::writeState(double* lambdaA) const {
  const int d = dim();
  for (int m = 0; m < d; m++) lambdaA[m] = lambda()[m];
  // at is advanced by the length of the margin just written, before m is increased; swapping the
  // two would add the length of the next margin.
  for (int m = 0, at = d; m < d; at += length()[m], m++)
    for (int j = 0; j < length()[m]; j++) lambdaA[at + j] = a(m)[j];
}

void Gspline2::readAbscis(const double* abscis) {
  MatrixRect<double>& x = _s->_abscis[0];
  // A missing first value means that no abscissae were supplied, and those from find_start_abscis1
  // stay. Otherwise the array must hold three values for each knot.
  if (!ISNAN(abscis[0])) std::copy(abscis, abscis + x.length(), x.aP());
}

void Gspline2::writeAbscis(double* abscis) const {
  const MatrixRect<double>& x = _s->_abscis[0];
  std::copy(x.aP(), x.aP() + x.length(), abscis);
}

// ---- for moves of other objects ----

double Gspline2::logWeightPrior(const double* a) {
  // Evaluates any vector of log-weights under the current lambda. The stored penalty and
  // log-weights are not changed, only _workD is overwritten.
  State& s = *_s;
  const double pen = penaltyOf(s._workD.aP(), a, s._order.aP()[0], s._total_length);
  return s._lambda.aP()[0] * pen - 0.5 * s._null.kappa() * s._null.quadFormOf(a);
}

// Replaces the log-weights and rebuilds what depends on them, while the stored abscissae stay as
// they are. Under order 0 the values are kept without a shift, so the reference entry of aNew
// should be 0.
void Gspline2::setWeights(const double* aNew) {
  State& s = *_s;
  const int K = s._K.aP()[0], k = s._order.aP()[0], L = s._total_length;
  double* a = s._a[0].aP();
  std::copy(aNew, aNew + L, a);
  int iref = s._aReference.aP()[0] + K;
  if (k > 0) {
    // Comes before the exponentials because it may shift the log-weights.
    identify(a, &iref, L, s._aIdent, kWhereWeights);
    s._aReference.aP()[0] = iref - K;
  }
  double* expa = s._expa[0].aP();
  for (int j = 0; j < L; j++) storeLogWeight(a + j, expa + j, a[j]);
  s._sumexpa.aP()[0] = sumOf(expa, L);
  s._penalty.aP()[0] = penaltyOf(s._workD.aP(), a, k, L);
  s._null.refresh(a);
  // The block update also keeps differences and floored weights, which the lines above do not
  // touch.
  if (s._type_update_a == Block_) refreshDerived();
}
