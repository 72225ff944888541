// Univariate G-spline of one MCMC run: knots and basis standard deviation,
// log-weights with their exponentials and total, the smoothing parameter and
// its prior, the identifiability constraint, the mixture moments, the same
// mixture on the scale of the random effect, and the samplers' work storage.
//
// Invariants after construction and after every update: length = 2K + 1;
// expa[j] = guarded exp(a[j]), a log-weight at or above 64 held at 64 with
// exponential exp(64); sumexpa = sum of expa; gMean and gVar change only in
// gMoments(). All storage is taken at construction; the updates allocate
// nothing. The object keeps its fields in one owned block, so a copy or an
// assignment that fails leaves the target as it was.
//
// Margins: the fields are laid out per margin, but only _dim = 0 (an empty
// placeholder) and _dim = 1 are built.
#ifndef MORVEX_GSPLINE_GSPLINE2_H
#define MORVEX_GSPLINE_GSPLINE2_H

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "gspline/GsplineRE.h"
#include "gspline/nullSpacePrior.h"

class Gspline2 final : public GsplineRE {
 public:
  Gspline2();
  // g: dimension, K and codes (GsplineSettings); sigmaKnots: sigma per
  // margin, then the knots; identPar: [0] _aIdent, [1..] _aReference (in
  // -K..K; under _Reference_ with order >= 1 a log-weight of exactly 0 takes
  // over when the given one is not 0, as in a continued chain); auxPar: not
  // used; lambdaPriorPar: gamma shapes then rates, or the upper limits S of
  // lambda^(-1/2); lambdaA: lambda per margin, then the log-weights;
  // REInvVar: packed inverse variance of the random effects (diagonal read).
  // Every array is read only.
  Gspline2(const GsplineSettings& g, const double* sigmaKnots, const int* identPar,
           const double* lambdaPriorPar, const double* lambdaA, const double* REInvVar);
  // The same from the callers' dimPar and typePar (GsplineSettings::decode).
  Gspline2(const int* dimPar, const int* typePar, const double* sigmaKnots, const int* identPar,
           const double* auxPar, const double* lambdaPriorPar, const double* lambdaA,
           const double* REInvVar);
  Gspline2(const Gspline2& G);
  Gspline2& operator=(const Gspline2& G);
  ~Gspline2() override;

  // ---- readers (margin m, 0 <= m < dim()) ----
  Gspline2* univariate() override { return this; }
  int dim() const override { return _s->_dim; }
  const int* K() const override { return _s->_K.aP(); }
  const int* length() const { return _s->_length.aP(); }
  int total_length() const override { return _s->_total_length; }
  int max_length() const { return _s->_max_length; }
  const double* knots(int m) const override { return _s->_knots[m].aP(); }
  const double* knots2(const int& m) const { return _s->_knots2[m].aP(); }
  const double* invsigma2() const override { return _s->_invsigma2.aP(); }
  const double* sigma() const { return _s->_sigma.aP(); }
  const double* knotsScaled(int m) const override { return _s->_knotsScaled[m].aP(); }
  const double* sigmaScaled() const { return _s->_sigmaScaled.aP(); }
  const double* invsigma2Scaled() const override { return _s->_invsigma2Scaled.aP(); }
  const double* a(const int& m) const { return _s->_a[m].aP(); }
  const double* expa(const int& m) const { return _s->_expa[m].aP(); }
  const double* sumexpa() const { return _s->_sumexpa.aP(); }
  const double* log_null_w() const { return _s->_log_null_w.aP(); }
  int aIdent() const { return _s->_aIdent; }
  const int* aReference() const { return _s->_aReference.aP(); }
  int type_update_a() const { return _s->_type_update_a; }
  int weight_prior() const { return _s->_weight_prior; }
  const NullSpacePrior& null_space_prior() const { return _s->_null; }
  const double* abscis(const int& m) const { return _s->_abscis[m].aP(); }
  const double* w() const { return _s->_w.aP(); }
  double minw() const { return _s->_minw; }
  const double* lambda() const override { return _s->_lambda.aP(); }
  const double* penalty() const { return _s->_penalty.aP(); }
  const int* order() const { return _s->_order.aP(); }
  bool equal_lambda() const { return _s->_equal_lambda; }
  int prior_for_lambda() const { return _s->_prior_for_lambda; }
  const double* lambdaPriorShape() const { return _s->_lambdaPriorShape.aP(); }
  const double* lambdaPriorInvScale() const { return _s->_lambdaPriorInvScale.aP(); }
  const double* lambdaPriorPar() const { return _s->_lambdaPriorPar.aP(); }
  const double* gMean() const override { return _s->_gMean.aP(); }
  const double* gVar() const override { return _s->_gVar.aP(); }

  // Writable log-weights, exponentials and abscissae, for update_a1.
  double* a(const int& m) { return _s->_a[m].aP(); }
  double* expa(const int& m) { return _s->_expa[m].aP(); }
  double* abscis(const int& m) { return _s->_abscis[m].aP(); }

  // Scratch of the allocation draw (max_length() each).
  double* workD() { return _s->_workD.aP(); }
  int* workI() { return _s->_workI.aP(); }

  // The random-effect variance update: the random effect of margin m now has
  // precision d^-2 = `precision` (> 0); knots and sigma scaled by d.
  void scaleMargin(const int& m, const double& precision);

  // ---- the random-effect interface ----
  void rescaleMargin(int m, double precision) override { scaleMargin(m, precision); }
  void readAlloc(MatrixRect<int>* alloc, const int* array, int N) const override;
  void writeAlloc(int* array, const MatrixRect<int>& alloc, int N) const override;
  void countAlloc(MatrixRect<int>* mixtureN, const MatrixRect<int>& alloc, int N) const override;
  void updateAlloc(MatrixRect<int>* alloc, MatrixRect<int>* mixtureN, const double* b,
                   const double* mean, int N) override;
  void updateWeights(int* ipars, const int* mixtureN, const int* overrelax) override {
    update_alla_lambda1(ipars, mixtureN, overrelax);
  }
  int nLambda() const override { return 1; }
  void writeState(double* lambdaA) const override;
  void readAbscis(const double* abscis) override;
  void writeAbscis(double* abscis) const override;
  int rowFiles() const override { return 1; }
  void writeRows(std::ofstream* const* files, bool, int prec, int width) const override {
    write_logweights2file(*files[0], prec, width);
  }

  // ---- members ----
  void gMoments() override;
  // -1/2 sum (Delta^order a)^2 of the `length` log-weights a (uses workD).
  void penalty(double* penalty, const double* a, const int* order, const int* length);
  void print() const;
  // One row of log-weights, every margin in turn, then a line feed.
  void write_logweights2file(std::ofstream& file, const int& prec, const int& width) const;

  // ---- updates of the log-weights and lambda ----
  // Under NullSpace_ with order 2 or 3 the conditional prior of each
  // log-weight has the null-space term added (nullSpacePrior.h), and the
  // block update takes it as a fixed quadratic term; lambda's draw is
  // unchanged.
  // Order k = 0 (only with _Reference_, not with the block update): the
  // log-weights other than the reference are a priori N(0, 1/lambda), the
  // reference stays 0 and is not updated; the rank below is then L - 1.
  // Gibbs draw of lambda. Gamma prior: shape (L - k + 1)/2 + prior shape,
  // rate prior rate - penalty, the exact full conditional under a gamma prior
  // with shape prior shape + 1/2 (calibrations use that prior). _SDUnif_:
  // shape (L - k)/2, rate -penalty, truncated to lambda > 1/S^2.
  void updateLambda();
  // Metropolis-Hastings move of lambda together with the log-weights: lambda'
  // = lambda e^eps, and a's deviation from its trend (its projection on the
  // null space of the differences: the mean, with the proper prior's
  // polynomials; none under order 0, whose reference stays 0) scaled by
  // sqrt(lambda / lambda'), which keeps the penalty lambda a'D'Da; accepted
  // on the allocations' likelihood (N allocated, counts mixtureN). The
  // componentwise updates follow lambda's roughness only slowly. Not for
  // orders 2 and 3 under the difference prior (no trends kept) or a fixed
  // lambda.
  void moveLambdaWithWeights(const int* mixtureN, int N);
  // The projection of the log-weights a on the null space of the differences.
  void weightTrend(const double* a, double* trend);
  void full_a_pars1(double* mean, double* prec, const int* ia, const double* a) const;
  // Draws a_ia (a, expa, abscis point at its entries); a draw at or above 64
  // is held at 64 and the total stays the exact sum of the exponentials.
  void update_a1(double* a, double* expa, double* abscis, const int* ia, const int* ipars,
                 const int* overrelax);
  // lambda (its Gibbs draw, then the joint move when _lambdaMove), then every
  // log-weight in passes -K, -K + 1, ..., -K + k (each in steps of k + 1),
  // then the constraint; or the block update of (lambda, a).
  // ipars[0] = N (set by the caller), ipars[1] overwritten; mixtureN: the
  // 2K + 1 counts of margin 0. A log-weight whose full conditional cannot be
  // bracketed (no mode: lambda = 0 and an empty component) keeps its value.
  void update_alla_lambda1(int* ipars, const int* mixtureN, const int* overrelax);
  void find_start_abscis1();

  // ---- for moves of other objects (gsplineSpread) ----
  // log p(a | lambda) up to a constant for L log-weights a (uses workD).
  double logWeightPrior(const double* a);
  // The L log-weights a (each below kMaxLogWeight) replace the current ones;
  // the constraint then applies, the totals, penalty and trends follow.
  void setWeights(const double* a);

 private:
  struct State {
    int _dim = 0;
    MatrixRect<int> _K, _length;
    int _total_length = 0, _max_length = 0;
    std::vector<MatrixRect<double>> _knots, _knots2;
    MatrixRect<double> _invsigma2, _sigma;
    std::vector<MatrixRect<double>> _knotsScaled;
    MatrixRect<double> _sigmaScaled, _invsigma2Scaled;
    std::vector<MatrixRect<double>> _a, _expa;
    MatrixRect<double> _sumexpa, _log_null_w;
    int _aIdent = 0;
    MatrixRect<int> _aReference;
    int _type_update_a = 0;
    // prior of the log-weights, and its null-space term (inactive for
    // orders 0 and 1, whose priors are proper on the constrained space)
    int _weight_prior = 0;
    NullSpacePrior _null;
    MatrixRect<double> _P1;  // its projector, packed, for the block update
    std::vector<MatrixRect<double>> _abscis;
    MatrixRect<int> _ars_iwork;
    MatrixRect<double> _ars_rwork, _abscis_h, _abscis_hp;
    MatrixRect<double> _w;
    double _minw = 0.0;
    MatrixLT<double> _Q;
    MatrixRect<double> _Da, _tDDa;
    MatrixRect<int> _diffOper;
    double _dscale_pars[6] = {0, 0, 0, 0, 0, 0};
    int _bu_sizes[5] = {0, 0, 0, 0, 0};
    MatrixRect<double> _bu_work1, _bu_work2, _bu_work3;
    MatrixRect<double> _lambda, _penalty;
    MatrixRect<int> _order;
    bool _equal_lambda = true;
    bool _lambdaMove = false;
    int _prior_for_lambda = 0;
    MatrixRect<double> _lambdaPriorShape, _lambdaPriorInvScale, _lambdaPriorPar;
    MatrixRect<double> _gMean, _gVar;
    MatrixRect<double> _workD;
    MatrixRect<int> _workI;
    // row buffer of write_logweights2file, kept so rows allocate nothing
    std::string _row;
  };
  std::unique_ptr<State> _s;

  void build(const GsplineSettings& g, const double* sigmaKnots, const int* identPar,
             const double* lambdaPriorPar, const double* lambdaA, const double* REInvVar);
  void setupBlockUpdate();
  void refreshDerived();
};

#endif
