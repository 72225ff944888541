// What the univariate and the bivariate G-spline share: the bounds of the
// log-weights and their exponentials, the codes of the constraints, priors and
// update types, the set-up of the coefficient samplers, the smoothing-parameter
// draw and the identifiability step. Nothing here allocates.
#ifndef MORVEX_GSPLINE_GSPLINECOMMON_H
#define MORVEX_GSPLINE_GSPLINECOMMON_H

namespace gsplineCommon {

// A log-weight at or above kMaxLogWeight is held there, with exponential
// kExpMaxLogWeight = exp(64); exp(-64) is the smallest curvature and slope
// the samplers treat as non-zero.
const double kMaxLogWeight = 64.0;
const double kExpMaxLogWeight = 6.235149080811617e27;
const double kExpMinus64 = 1.603810890548638e-28;

// log(1e-6 / (1 - 1e-6)): components below this share of the largest one are
// not candidates of the allocation draw (minus log of the number of knots).
const double kLogNullWeight = -13.815509557963773;

// Under _Reference_, a log-weight above this becomes the new reference.
const double kReferenceSwitch = 10.0;

// Identifiability constraints (_aIdent).
enum { Mean_ = 0, Reference_ = 1, General_ = 2 };
// Priors of the smoothing parameter (_prior_for_lambda).
enum { Fixed_ = 0, Gamma_ = 1, SDUnif_ = 2 };
// Priors of the log-weights: the difference penalty alone, or with the weak
// proper term on its null space (nullSpacePrior.h); the callers' order slot
// adds kNullSpaceCode for the latter.
enum { Difference_ = 0, NullSpace_ = 1 };
const int kNullSpaceCode = 10;
// The slot of the equal-lambda flag (typePar[1]) holds this (a shared
// lambda; bivariate also kJointLambdaCode + 1, one lambda per margin) to add
// the joint move of lambda with the log-weights; 1 (and bivariate 0), its
// values before, leave it out.
const int kJointLambdaCode = 2;
// The update slot (typePar[0]) adds this for the move of the scale with the
// mixture's spread (gsplineSpread.h), univariate only.
const int kSpreadMoveCode = 10;
// ... and this for the move of the mixture's location with the intercept
// (gsplineLocation.h), univariate only.
const int kLocationMoveCode = 20;
// ... and, bivariate only, this for the move of the log-weights along the
// grid's i1 i2 trend (gsplineTrend.h).
const int kTrendMoveCode = 10;
// Updates of the log-weights (_type_update_a).
enum { Slice_ = 0, ARSquantile_ = 1, ARSmode_ = 2, Block_ = 3 };

// Adaptive rejection set-up: at most kArsNs abscissae, kArsM to start with,
// exponent bound kArsEmax; work areas of kArsIwork ints and kArsRwork doubles.
const int kArsNs = 10;
const int kArsM = 3;
const double kArsEmax = 64.0;
const int kArsIwork = 17;
const int kArsRwork = 75;
// Draws from one refining envelope per update; the last one is kept.
const int kArsDraws = 5;
// Repeats of one draw after the generator returned exactly 0.
const int kArsZeroRetries = 10;

// Largest number of widening moves of one outer abscissa (check_abscis).
const int kMaxBracketMoves = 100;

// Log of the null weight for a margin with `length` knots.
double logNullWeight(int length);

// The knots [*lo, *hi) that can carry a component of relative weight above
// exp(lnull) at value y, where component j has log weight
// a[j] - half (y - knots[j])^2, the knots increase and amax is the largest
// a[j]: every knot outside gets a log weight below the largest one plus
// lnull - 1 (a margin for rounding), so leaving it out changes neither the
// largest log weight nor the set of candidates nor any sum over them.
void candidateKnots(int* lo, int* hi, const double* knots, const double* a, int n, double amax,
                    double half, double lnull, double y);

// Position of the knot nearest y among n increasing knots (the upper one on a tie).
int nearestKnot(const double* knots, int n, double y);

// The knots [*lo, *hi) around knot i (the one nearest y) with
// half (y - knots[j])^2 <= reach, knot i always among them.
void knotsWithin(int* lo, int* hi, const double* knots, int n, int i, double half, double y,
                 double reach);

// Stores log-weight `value` in *a with its exponential in *expa, holding
// values at or above kMaxLogWeight at kMaxLogWeight (guarded exponential
// otherwise).
void storeLogWeight(double* a, double* expa, double value);

// Sum of the n exponentials expa[] after expa[j] changed from oldTerm (its
// value was part of `sum`) to its current value. Uses the running total when
// it is safe and sums the terms again when the old term dominated the total
// (where the subtraction would cancel the other terms away).
double replaceInSum(double sum, double oldTerm, const double* expa, int n, int j);

// Sum of the n exponentials.
double sumOf(const double* expa, int n);

// Identifiability of n log-weights (Mean_ or Reference_). *iref is the
// 0-based position of the reference and may move under Reference_ (to the
// largest log-weight, the last among equal ones, when it exceeds
// kReferenceSwitch). Reports "Error in <where>. _aIdent=_General_ not
// implemented" and "Error in <where>. Unimplemented _aIdent", where = e.g.
// "Gspline2_updateWeights: Gspline2::update_alla_lambda1()".
void identify(double* a, int* iref, int n, int aIdent, const char* where);

// Under Reference_ after a block update: when the largest log-weight exceeds
// kReferenceSwitch it becomes the reference and is subtracted from every
// log-weight; returns whether that happened.
bool moveReference(double* a, int* iref, int n);

// Draws the smoothing parameter from its full conditional given the penalty
// P = -1/2 sum (Delta^k a)^2 of `rank` = (number of log-weights - k) free
// differences (the bivariate G-spline with one lambda per margin passes half
// its number of log-weights, minus k). Gamma_: shape (rank + 1)/2 + priorShape, rate priorRate - P
// (exact for a gamma prior with shape priorShape + 1/2). SDUnif_: shape
// rank/2, rate -P, truncated to lambda > lower. Fixed_: nothing. A rate that
// is not positive is "Trap in <where>. Non-positive rate parameter", another
// prior "Error in <where>. Unimplemented prior", where = e.g.
// "Gspline2_updateLambda: Gspline2::updateLambda()".
void drawLambda(double* lambda, int prior, double priorShape, double priorRate, double lower,
                double penalty, double rank, const char* where);

// Conditional mean and precision of the log-weight a[0] given its neighbours
// a[o * stride], o = -k..k, under -(lambda/2) sum (Delta^k a)^2 along a line
// of n log-weights, pos (0..n-1) its place on the line. Needs k in 1..3 and
// n >= 2k + 1; the knots near an end have the moments of the rows of D'D.
void priorMoments(double* mean, double* prec, const double* a, int pos, int n, int stride, int k,
                  double lambda);

}  // namespace gsplineCommon

#endif
