// The G-spline of a random-effect term as the random-effect code sees it,
// implemented by the univariate (Gspline2) and the bivariate (BiGspline2)
// object. Every call is made once per sweep or per stored iteration, so the
// virtual dispatch costs nothing next to the loops over clusters; the loops
// themselves run on plain arrays read from the object (knotsScaled, ...) or
// inside the final classes, where calls are direct.
//
// Allocations: dim() == 1, one knot index in -K..K per cluster; dim() == 2,
// one combined index j0 + L0 j1 (0-based knot positions, L0 = 2 K0 + 1).
// Component counts: 1 x total_length(), in the order of the log-weights.
#ifndef MORVEX_GSPLINE_GSPLINERE_H
#define MORVEX_GSPLINE_GSPLINERE_H

#include <fstream>
#include <memory>
#include <vector>

#include "core/MatrixRect.h"

// The codes of a G-spline by name. decode() is the one place that knows the
// callers' layout: dimPar [0] dim, [1..dim] K; typePar [0] updateA, [1]
// equalLambda and lambdaMove, [2] priorLambda, [3..3+dim) order, [5]
// neighborSystem (dim 2).
// An order slot holds the order plus kNullSpaceCode under the prior with the
// null-space term (nullSpacePrior.h), the order alone under the difference
// penalty alone (the code of chains started before that prior existed).
// The update slot holds updateA plus kSpreadMoveCode with the spread move,
// plus kLocationMoveCode with the location move; bivariate, plus
// kTrendMoveCode with the trend move.
// Nothing is checked here: the objects check the values they use.
struct GsplineSettings {
  int dim = 0;
  std::vector<int> K;      // half-widths, one per margin
  int updateA = 0;         // update of the log-weights (gsplineCommon codes)
  bool equalLambda = false;
  int priorLambda = 0;     // prior of the smoothing parameters (gsplineCommon codes)
  std::vector<int> order;  // difference order of the penalty, one per margin
  int neighborSystem = 0;  // bivariate only (BiGspline2::NeighborSystem)
  int weightPrior = 0;     // prior of the log-weights (gsplineCommon codes)
  // lambda also moves jointly with the log-weights (coded in the slot of
  // equalLambda: kJointLambdaCode shared, kJointLambdaCode + 1 per margin)
  bool lambdaMove = false;
  // univariate: the scale also moves with the mixture's spread (coded in
  // the update slot)
  bool spreadMove = false;
  // univariate: the mixture's location also moves with the intercept (coded
  // in the update slot)
  bool locationMove = false;
  // bivariate: the log-weights also move along the grid's i1 i2 trend
  // (coded in the update slot)
  bool trendMove = false;

  static GsplineSettings decode(const int* dimPar, const int* typePar);
};

class Gspline2;
class BiGspline2;

class GsplineRE {
 public:
  virtual ~GsplineRE() = default;

  // The univariate object, for the moves only it has; null for the bivariate.
  virtual Gspline2* univariate() { return nullptr; }
  // The bivariate object, for its own moves; null for the univariate.
  virtual BiGspline2* bivariate() { return nullptr; }

  // The object of dimension g.dim (1 or 2), as the constructors of Gspline2
  // and BiGspline2 take it.
  static std::unique_ptr<GsplineRE> create(const GsplineSettings& g, const double* sigmaKnots,
                                           const int* identPar, const double* lambdaPriorPar,
                                           const double* lambdaA, const double* REInvVar);

  // ---- margins (m < dim()) ----
  virtual int dim() const = 0;
  virtual const int* K() const = 0;
  virtual int total_length() const = 0;
  virtual const double* knots(int m) const = 0;
  virtual const double* invsigma2() const = 0;
  virtual const double* knotsScaled(int m) const = 0;
  virtual const double* invsigma2Scaled() const = 0;
  // The random effect of margin m now has precision `precision` (> 0).
  virtual void rescaleMargin(int m, double precision) = 0;

  // ---- allocations ----
  // alloc from the callers' array of knot indices (dim() per cluster), every
  // index checked before alloc changes; and back.
  virtual void readAlloc(MatrixRect<int>* alloc, const int* array, int N) const = 0;
  virtual void writeAlloc(int* array, const MatrixRect<int>& alloc, int N) const = 0;
  // mixtureN (1 x total_length()) counts the components of alloc.
  virtual void countAlloc(MatrixRect<int>* mixtureN, const MatrixRect<int>& alloc, int N) const = 0;
  // Draws every allocation given the random effects b (dim() per cluster,
  // centred at mean) and recounts mixtureN.
  virtual void updateAlloc(MatrixRect<int>* alloc, MatrixRect<int>* mixtureN, const double* b,
                           const double* mean, int N) = 0;

  // ---- log-weights and smoothing parameters ----
  // ipars[0] = N, ipars[1] scratch; mixtureN the counts of the allocations.
  virtual void updateWeights(int* ipars, const int* mixtureN, const int* overrelax) = 0;
  // Smoothing parameters in use (the lambda row of a stored iteration).
  virtual int nLambda() const = 0;
  virtual const double* lambda() const = 0;
  // lambda per margin, then the log-weights: the layout of the lambdaA the
  // object was built from.
  virtual void writeState(double* lambdaA) const = 0;
  // The starting abscissae of the adaptive rejection draws from the previous
  // quantiles (3 per log-weight), which a continued chain takes over; NaN at
  // abscis[0] keeps the ones built from the prior moments.
  virtual void readAbscis(const double* abscis) = 0;
  virtual void writeAbscis(double* abscis) const = 0;

  // ---- moments and rows ----
  virtual void gMoments() = 0;
  // dim() means, then the dim() (dim() + 1) / 2 packed variances.
  virtual const double* gMean() const = 0;
  virtual const double* gVar() const = 0;
  // The row files of one stored iteration, in this order: log-weights, then
  // (bivariate) weights and knot indices.
  virtual int rowFiles() const = 0;
  // One row in each of the rowFiles() files; withLogweights: also when the
  // object writes the log-weights only on request.
  virtual void writeRows(std::ofstream* const* files, bool withLogweights, int prec,
                         int width) const = 0;

 protected:
  GsplineRE() = default;
  // Copies only through the concrete classes (no slicing through the base).
  GsplineRE(const GsplineRE&) = default;
  GsplineRE& operator=(const GsplineRE&) = default;
};

#endif
