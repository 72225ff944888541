// The bivariate G-spline of a random effect with two components: two knot
// grids with their basis standard deviations, one log-weight per pair of knots
// (component c = (i1 + K1) + L1 (i2 + K2), first margin fastest), the sums of
// the exponentials, the effective components, the smoothing parameters with
// their prior, and the work storage of the coefficient samplers.
//
// Smoothing priors on the log-weights (_neighbor_system):
//   0  difference penalties of order k along each margin, one lambda per
//      margin or a shared one: -lambda1/2 a'(I (x) D'D) a - lambda2/2 a'(D'D (x) I) a
//      (Kronecker factors with the second margin first, as vec() stacks the
//      L1 x L2 grid column by column);
//   1  the 2 x 2 interaction penalty with a shared lambda:
//      -lambda/2 a'(D'D (x) D'D) a, D of order 1 (_order is 2).
// The "twelve neighbours" system (code 2) has no penalty and is refused.
//
// Every margin needs at least 2k + 1 knots (K_m >= k; K_m >= 1 for system 1):
// the conditional moments of a log-weight read k neighbours on either side.
//
// The smoothing parameters' gamma full conditionals (updateLambda) use the
// shapes (T - k + 1)/2 + a (shared) and (T/2 - k + 1)/2 + a (per margin),
// T = L1 L2, a the prior shape. They are not (rank of the penalty)/2 + a. With
// a shared lambda they are exact for a gamma prior whose shape is a plus the
// difference: for system 0, rank T - k^2, the prior shape a + (k^2 - k + 1)/2
// (a + 1/2 for k = 1). With one lambda per margin the normalising constant
// of the log-weights' prior, det(lambda1 A + lambda2 B)^(1/2), does not split
// into powers of lambda1 and lambda2: the chain then targets the product of
// the two gamma priors times a further function of (lambda1, lambda2).
#ifndef MORVEX_GSPLINE_BIGSPLINE2_H
#define MORVEX_GSPLINE_BIGSPLINE2_H

#include <fstream>
#include <string>

#include "core/MatrixRect.h"
#include "gspline/GsplineRE.h"
#include "gspline/gsplineCommon.h"
#include "gspline/nullSpacePrior.h"

class BiGspline2 final : public GsplineRE {
 private:
  int _K[2];
  int _length[2];
  int _max_length;
  int _total_length;

  MatrixRect<double> _knots[2];
  MatrixRect<double> _knots2[2];
  double _invsigma2[2];
  double _sigma[2];

  MatrixRect<double> _knotsScaled[2];
  double _sigmaScaled[2];
  double _invsigma2Scaled[2];

  MatrixRect<double> _a;
  MatrixRect<double> _expa;
  MatrixRect<double> _sumexpa_margin[2];
  double _sumexpa;
  double _maxa;
  double _log_null_w;
  int _k_effect;
  MatrixRect<int> _effect;

  int _type_update_a;
  MatrixRect<double> _abscis;
  int _ars_iwork[gsplineCommon::kArsIwork];
  double _ars_rwork[gsplineCommon::kArsRwork];
  double _abscis_h[3];
  double _abscis_hp[3];

  double _lambda[2];
  double _penalty[2];
  int _neighbor_system;
  int _order;
  bool _equal_lambda;
  int _prior_for_lambda;
  // the joint move of the smoothing parameters with the log-weights follows
  // their Gibbs draw
  bool _lambdaMove;
  // prior of the log-weights; its null-space term (separate penalties of
  // order 2 or 3: the tensor-product trends) adds to each conditional prior
  int _weight_prior;
  NullSpacePrior _null;
  double _lambdaPriorShape[2];
  double _lambdaPriorInvScale[2];

  double _gMean[2];
  double _gVar[3];

  MatrixRect<double> _workD;
  MatrixRect<int> _workI;

  // Row buffers of write_logweights2file: they grow on the first row and are
  // reused, so storing an iteration allocates nothing.
  mutable std::string _row, _wrow;

  // -1/2 times the sum of squares of the k-th differences of the n values
  // x[0], x[stride], ..., copied into _workD first.
  double diffPenalty(const double* x, int n, int stride);
  // Subtracts shift from every log-weight and every stored abscissa and
  // rebuilds _expa and the sums.
  void recentre(double shift);
  // The rank updateLambda passes for each lambda (shapes in the header).
  double lambdaRank() const;

 public:
  // The codes shared with the univariate G-spline (priors, update types,
  // constraints) are those of gsplineCommon.
  enum NeighborSystem { separate = 0, interaction = 1, twelve = 2 };

  BiGspline2();
  BiGspline2(const GsplineSettings& g, const double* sigmaKnots, const int* identPar,
             const double* lambdaPriorPar, const double* lambdaA, const double* REInvVar);
  // The same from the callers' dimPar and typePar (GsplineSettings::decode).
  BiGspline2(const int* dimPar, const int* typePar, const double* sigmaKnots,
             const int* identPar, const double* lambdaPriorPar,
             const double* lambdaA, const double* REInvVar);
  // Copies are deep, as the univariate object's: the object owns its storage.
  // An assignment that fails (out of memory, flag 99) leaves the target as it
  // was.
  BiGspline2(const BiGspline2& gs) = default;
  BiGspline2(BiGspline2&& gs) noexcept = default;
  BiGspline2& operator=(const BiGspline2& gs);
  BiGspline2& operator=(BiGspline2&& gs) noexcept = default;
  ~BiGspline2() override = default;

  // ---- the random-effect interface ----
  BiGspline2* bivariate() override { return this; }
  int dim() const override { return 2; }
  void rescaleMargin(int m, double precision) override { rescale(m, precision); }
  void readAlloc(MatrixRect<int>* alloc, const int* array, int N) const override;
  void writeAlloc(int* array, const MatrixRect<int>& alloc, int N) const override;
  void countAlloc(MatrixRect<int>* mixtureN, const MatrixRect<int>& alloc, int N) const override;
  void updateAlloc(MatrixRect<int>* alloc, MatrixRect<int>* mixtureN, const double* b,
                   const double* mean, int N) override;
  void updateWeights(int* ipars, const int* mixtureN, const int* overrelax) override {
    update_alla_lambdaBi(ipars, mixtureN, overrelax);
  }
  int nLambda() const override { return _equal_lambda ? 1 : 2; }
  void writeState(double* lambdaA) const override;
  void readAbscis(const double* abscis) override;
  void writeAbscis(double* abscis) const override;
  int rowFiles() const override { return 3; }
  void writeRows(std::ofstream* const* files, bool withLogweights, int prec,
                 int width) const override;

  void gMoments() override;
  void penalty();
  void print() const;
  void write_logweights2file(std::ofstream& logwfile, std::ofstream& wfile,
                             std::ofstream& indfile, const int* writeLogw,
                             const int& prec, const int& width) const;

  // Updates (coefficients and smoothing).
  void updateLambda();
  // Metropolis-Hastings move of every lambda with the log-weights (separate
  // penalties of order 1, or of order 2 and 3 under the null-space prior):
  // lambda_m' = lambda_m e^eps for each lambda in use (one shared, or both),
  // a' = t + c (a - t), c = e^(-eps/2), t the projection of a on the null
  // space of both penalties (the mean and the tensor-product trends, R = T -
  // k^2 directions left). lambda_m' P_m(a') = lambda_m P_m(a) and the
  // null-space term keeps its value. The chain's target, whose conditionals
  // are the Gibbs draws of updateLambda (shape S_m, rate b_m - P_m), is
  //   prod_m lambda_m^(S_m - 1) e^(-b_m lambda_m) e^(sum_m lambda_m P_m(a))
  //   x (null-space term) x (allocations' likelihood);
  // the Jacobian of the map is e^(eps nLambda) c^R, so the log acceptance
  // ratio is sum_m [S_m eps - b_m (lambda_m' - lambda_m)] - R eps / 2 plus
  // the change of the likelihood sum_c n_c a_c - N log sum_c e^(a_c) (N
  // allocated, counts mixtureN). Under _SDUnif_, S_m = (its rank) / 2, b_m = 0
  // and lambda_m' below 1/S^2 is rejected.
  void moveLambdaWithWeights(const int* mixtureN, int N);
  // log p(a | lambda) up to a constant for the T log-weights a: the
  // lambda-weighted penalties plus the null-space term.
  double logWeightPrior(const double* a);
  // The T log-weights a (each below kMaxLogWeight) replace the current ones;
  // the sums, penalties, null-space term and effective components follow.
  void setWeights(const double* a);
  void full_a_parsBi(double* mean, double* prec, const int* ia, const double* a) const;
  void update_aBi(double* a, int* overflow, double* expa, double* sum1, double* sum2,
                  double* abscis, const int* ia, const int* ipars, const int* overrelax);
  void update_alla_lambdaBi(int* ipars, const int* mixtureN, const int* overrelax);
  void find_start_abscisBi();
  // _effect and _k_effect from the log-weights and _maxa (the last step of
  // update_alla_lambdaBi).
  void markEffective();

  // Calls f(c, j1, j2) for every component c = j1 + L1 j2 (0-based knot
  // positions) in the order of the Gibbs sweep: (k + 1) x (k + 1) colour
  // classes, starts s1 (outermost), s2, then j2, j1 (innermost) in steps of
  // k + 1. Components of one class share no term of the penalty.
  template <class F>
  void forEachInSweepOrder(F f) const {
    const int step = _order + 1;
    for (int s1 = 0; s1 < step; s1++)
      for (int s2 = 0; s2 < step; s2++)
        for (int j2 = s2; j2 < _length[1]; j2 += step)
          for (int j1 = s1; j1 < _length[0]; j1 += step) f(j1 + _length[0] * j2, j1, j2);
  }

  // Readers.
  const int* K() const override { return _K; }
  int K(int m) const { return _K[m]; }
  const int* length() const { return _length; }
  int length(int m) const { return _length[m]; }
  int max_length() const { return _max_length; }
  int total_length() const override { return _total_length; }
  const MatrixRect<double>* knots() const { return _knots; }
  const double* knots(int m) const override { return _knots[m].aP(); }
  const double* knots2(int m) const { return _knots2[m].aP(); }
  const double* invsigma2() const override { return _invsigma2; }
  const double* sigma() const { return _sigma; }
  const double* knotsScaled(int m) const override { return _knotsScaled[m].aP(); }
  const double* sigmaScaled() const { return _sigmaScaled; }
  const double* invsigma2Scaled() const override { return _invsigma2Scaled; }
  const double* a() const { return _a.aP(); }
  const double* expa() const { return _expa.aP(); }
  const double* sumexpa_margin(int m) const { return _sumexpa_margin[m].aP(); }
  double sumexpa() const { return _sumexpa; }
  double maxa() const { return _maxa; }
  double log_null_w() const { return _log_null_w; }
  int k_effect() const { return _k_effect; }
  const int* effect() const { return _effect.aP(); }
  int type_update_a() const { return _type_update_a; }
  const double* abscis() const { return _abscis.aP(); }
  const double* lambda() const override { return _lambda; }
  const double* penaltyValues() const { return _penalty; }
  int neighbor_system() const { return _neighbor_system; }
  int order() const { return _order; }
  bool equal_lambda() const { return _equal_lambda; }
  int prior_for_lambda() const { return _prior_for_lambda; }
  int weight_prior() const { return _weight_prior; }
  const NullSpacePrior& null_space_prior() const { return _null; }
  const double* lambdaPriorShape() const { return _lambdaPriorShape; }
  const double* lambdaPriorInvScale() const { return _lambdaPriorInvScale; }
  const double* gMean() const override { return _gMean; }
  const double* gVar() const override { return _gVar; }
  double* workD() { return _workD.aP(); }
  int* workI() { return _workI.aP(); }

  // The random-effect precision update rescales margin m to precision v.
  void rescale(int m, double v);
};

#endif
