/*
 * Carries the G-spline state of a run from the caller's arrays through the sweeps and back.
 * nRandom settles once whether the univariate or the bivariate object exists, and the Run methods
 * here branch on that. The allocations and the component counts are a pair: the constructor
 * tallies the counts from the allocations, and updateAlloc passes both on together. The adjusted
 * intercepts and variances are formed from the mixture moments, so store() calls gMoments() before
 * formAdjusted() and writeGsplineRows() read them.
 */
#include "entry/mcmc_gsplineRE.h"

#include <cmath>

#include "core/argCheck.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/util_BiGspline2.h"
#include "gspline/util_Gspline2.h"

namespace mcmc_gsplineRE {

using namespace mcmc_output;

void checkArguments(const char* module, int nRandom, int nThetaRE, int N, const Args& a,
                    const int* mean_ivarPrior, const double* REInvVarPrior) {
  const argCheck::Entry e = argCheck::Entry::file(module);
  if (nRandom != 1 && nRandom != 2) {
    Host::printErr("nRandom = %d\n", nRandom);
    errorRFile(module,
               "G-spline distribution of random effects only implemented uni- and bivariately.");
  }
  // store() fills _varDiag with 2 * nTheta values, while the constructor sizes it for 2 * nRandom,
  // so the two counts have to agree.
  argCheck::require(e, nThetaRE == nRandom,
                    "G-spline random effects need one random effect per random-effect "
                    "coefficient: with hierCenter = 0 and C > 1 there must be no logit-specific "
                    "random effects",
                    "qRE, hierCenter");
  // Both bounds are nRandom, so this is a test for equality. Argument names in the messages count
  // from 1: dimPar[1] is dimPar[0] here.
  argCheck::inRange(e, "the dimension of the G-spline", a.dimPar[0], nRandom, nRandom,
                    "dimPar[1]");
  // Code 0 passes without any bound on N. For code 2, N = 3 gives A = 0 and N = 4 gives A = 0.5,
  // hence the limit of 4 below.
  const int code = mean_ivarPrior[1];
  argCheck::require(e, code != 1,
                    "G-spline random effects take uniform (code 2) or gamma (code 3) priors of "
                    "their inverse variance, not the Wishart prior (code 1)",
                    "mean_ivarPrior[2]");
  // The scale's full conditional is tau^A exp(...) with A = N/2 - 3/2 (uniform
  // prior) or N/2 + shape - 1 (gamma prior): A <= 0 is not a proper density.
  if (code == 2)
    argCheck::atLeast(e, "the number of clusters under the uniform prior of the G-spline scale",
                      N, 4, "N");
  // The shape is read per margin, so each margin is tested: with N = 1 a shape of 0.5 gives A = 0
  // and fails, a shape of 0.75 gives 0.25 and passes.
  if (code == 3)
    for (int m = 0; m < nRandom; m++)
      argCheck::above(e, "N/2 + shape - 1 of the gamma prior of the G-spline scale",
                      0.5 * N + REInvVarPrior[m] - 1, 0, "REInvVarPrior");
}

namespace {

// Index and margin coincide because the base is then REMean. setAdjusted() must be given fromMean
// = true with this list, or formAdjusted() would look these indices up in ThetaF.
std::vector<AdjustedSource> fromMeans(int nRandom) {
  std::vector<AdjustedSource> v;
  for (int m = 0; m < nRandom; m++) v.push_back({m, m});
  return v;
}

// An empty list passes. With nThetaF = 0 the upper bound is -1, so any source at all is out of
// range.
void checkIndices(const argCheck::Entry& e, const std::vector<AdjustedSource>& v, int nThetaF,
                  const char* arg) {
  for (const AdjustedSource& s : v)
    argCheck::inRange(e,
                      "the index of a fixed intercept adjusted by the G-spline mean (a fixed "
                      "coefficient)",
                      s.index, 0, nThetaF - 1LL, arg);
}

}  // namespace

// The order of the returned list is the order of the values in a betaRadj row: logit-specific
// intercepts first, then the common ones.
std::vector<AdjustedSource> cumlogitAdjusted(const char* module, int nRandom, int hierCenter,
                                             int C, int nThetaF, int pRE4C, int qRE4C,
                                             const int* interceptIndP, const int* interceptIndQ) {
  if (hierCenter) return fromMeans(nRandom);
  const argCheck::Entry e = argCheck::Entry::file(module);
  std::vector<AdjustedSource> q, p;
  // With a single margin qRE4C takes precedence, and interceptIndP is looked at only when qRE4C is
  // 0.
  if (nRandom == 1) {
    if (qRE4C)
      for (int c = 0; c < C; c++) q.push_back({interceptIndQ[c], 0});
    else if (pRE4C)
      p.push_back({interceptIndP[0], 0});
  } else if (qRE4C && pRE4C) {
    // The logit-specific effect is margin 0 and the common one margin 1. C = 2 gives the sources
    // (Q[0], 0), (Q[1], 0), (P[0], 1).
    for (int c = 0; c < C; c++) q.push_back({interceptIndQ[c], 0});
    p.push_back({interceptIndP[0], 1});
  } else if (qRE4C) {
    // interceptIndQ is interleaved here, both margins of one logit side by side: for C = 2,
    // entries 0 and 1 belong to the first logit, 2 and 3 to the second.
    for (int c = 0; c < C; c++) {
      q.push_back({interceptIndQ[2 * c], 0});
      q.push_back({interceptIndQ[2 * c + 1], 1});
    }
  } else if (pRE4C) {
    p.push_back({interceptIndP[0], 0});
    p.push_back({interceptIndP[1], 1});
  }
  // Reached with nothing collected when both flags are 0, or when only qRE4C is set and C is 0.
  if (q.empty() && p.empty()) {
    Host::printErr("qRE4C=%d,  pRE4C=%d,  C=%d,  nRandom=%d\n", qRE4C, pRE4C, C, nRandom);
    errorRFile(module, "Inconsistent qRE4C/pRE4C and nRandom. Contact the author.");
  }
  checkIndices(e, q, nThetaF, "interceptIndQ");
  checkIndices(e, p, nThetaF, "interceptIndP");
  q.insert(q.end(), p.begin(), p.end());
  return q;
}

std::vector<AdjustedSource> poissonAdjusted(const char* module, int nRandom, int hierCenter,
                                            int p) {
  if (hierCenter) return fromMeans(nRandom);
  const argCheck::Entry e = argCheck::Entry::file(module);
  // Keeps p - nRandom + m below from going negative.
  argCheck::atLeast(e,
                    "the number of fixed coefficients, whose last ones are the intercepts the "
                    "G-spline mean adjusts without hierarchical centring,",
                    p, nRandom, "p");
  std::vector<AdjustedSource> v;
  // For p = 5 and nRandom = 2 the sources are coefficients 3 and 4, for margins 0 and 1.
  for (int m = 0; m < nRandom; m++) v.push_back({p - nRandom + m, m});
  return v;
}

// The sweep count starts at iter * nthin, widened before multiplying so that it cannot overflow an
// int. With iter = 4 and nthin = 2 it starts at 8: the first nextSweep() gives 9 and no
// overrelaxation, the second gives 10 and turns it on.
Run::Run(const char* module, int nRandom, int N, const Args& a, const double* REInvVar, int iter,
         int nthin)
    : _nRandom(nRandom), _N(N), _sweep(static_cast<long long>(iter) * nthin) {
  _ipars[0] = N;
  if (nRandom == 1) {
    _uni.reset(new Gspline2(a.dimPar, a.typePar, a.sigmaKnots, a.identPar, a.auxPar,
                            a.lambdaPriorPar, a.lambdaA, REInvVar));
    if (_uni->dim() != 1) {
      Host::printErr("nRandom=%d,  GsplineRE.dim()=%d\n", nRandom, _uni->dim());
      errorRFile(module, "Inconsistent nRandom and GsplineRE.dim(). Contact the author.");
    }
    // The conversion has to come before the tally below, which reads _alloc.
    util_Gspline2::array2alloc(&_alloc, a.alloc, _uni->K(), nRandom, N);
    _mixtureN = MatrixRect<int>(1, _uni->length()[0]);
    util_Gspline2::alloc2mixtureN(&_mixtureN, _alloc.aP(), _uni->K(), nRandom, N);
    _nLambda = 1;
    _varRadj = MatrixRect<double>(1, 1);
  } else {
    _bi.reset(new BiGspline2(a.dimPar, a.typePar, a.sigmaKnots, a.identPar, a.lambdaPriorPar,
                             a.lambdaA, REInvVar));
    util_BiGspline2::array2allocBi(&_alloc, a.alloc, _bi->K(), N);
    _mixtureN = MatrixRect<int>(_bi->length(0), _bi->length(1));
    util_BiGspline2::alloc2mixtureNBi(_mixtureN.aP(), _alloc.aP(), _bi->total_length(), N);
    // Number of smoothing parameters in a lambda row; a shared one is written once. handBack()
    // still returns both entries.
    _nLambda = _bi->equal_lambda() ? 1 : 2;
    // Room for the variance of margin 0, the covariance and the variance of margin 1, in that
    // order.
    _varRadj = MatrixRect<double>(1, 3);
    _rhs = MatrixRect<double>(1, 2);
    _z = MatrixRect<double>(1, 2);
    _Q = MatrixLT<double>(2);
  }
  _ipars[1] = _mixtureN.aP()[0];
  _varDiag = MatrixRect<double>(1, 2 * nRandom);
}

void Run::openFiles(SampleFiles& f) const {
  // The weight and knot index files are opened only for two margins, as only the bivariate
  // log-weight writer takes their streams.
  for (SimFile s : {fLogweight, fAlloc, fLambda, fGmoment, fBetaRadj, fVarRadj}) f.open(s);
  if (bivariate()) {
    f.open(fWeight);
    f.open(fKnotInd);
  }
}

void Run::updateAlloc(const MatrixRect<double>& Theta, const MatrixRect<double>& REMean) {
  if (bivariate())
    util_BiGspline2::updateAllocBi(_alloc.aP(), _mixtureN.aP(), _bi.get(), Theta.aP(),
                                   REMean.aP(), _N);
  else
    util_Gspline2::updateAlloc1(_alloc.aP(), &_mixtureN, _uni.get(), Theta.aP(), REMean.aP(),
                                _N);
}

// Moves the mixture moments from the standardized scale to that of the random effects. The moments
// and REVar must be current when this is called.
void Run::formAdjusted(const double* REVar, const int* diagI, const double* REMean,
                       const double* ThetaF) {
  const double* gMean = bivariate() ? _bi->gMean() : _uni->gMean();
  const double* gVar = bivariate() ? _bi->gVar() : _uni->gVar();
  double d[2];
  // REVar is packed, so its diagonal is reached through diagI. With variance 4, base 1 and gMean
  // 0.5, d is 2 and the adjusted intercept 1 + 2 * 0.5 = 2.
  for (int m = 0; m < _nRandom; m++) d[m] = std::sqrt(REVar[diagI[m]]);
  const double* base = _adjustedFromMean ? REMean : ThetaF;
  double* adj = _betaRadj.aP();
  for (size_t j = 0; j < _adjusted.size(); j++)
    adj[j] = base[_adjusted[j].index] + d[_adjusted[j].margin] * gMean[_adjusted[j].margin];
  // With d = (2, 3) and gVar = (1, 0.5, 1) the row is 4, 3, 9.
  double* v = _varRadj.aP();
  if (bivariate()) {
    v[0] = d[0] * d[0] * gVar[0];
    v[1] = d[0] * d[1] * gVar[1];
    v[2] = d[1] * d[1] * gVar[2];
  } else {
    v[0] = d[0] * d[0] * gVar[0];
  }
}

void Run::writeGsplineRows(SampleFiles& f, bool withAlloc, bool withLogweights) {
  const int width = kFieldWidth, prec = f.prec();
  if (bivariate()) {
    const int writeLogw = withLogweights ? 1 : 0;
    // The G-spline object writes to the streams itself. Without writeDirect() these bytes would be
    // missing from the pending counts, and a later cut would remove complete rows.
    f.writeDirect([&] {
      _bi->write_logweights2file(f.stream(fLogweight), f.stream(fWeight), f.stream(fKnotInd),
                                 &writeLogw, prec, width);
    });
    f.write2(fGmoment, _bi->gMean(), 2, _bi->gVar(), 3);
    f.write(fLambda, _bi->lambda(), _nLambda);
  } else {
    // withLogweights has no effect with one margin: the log-weights are written on every call.
    f.writeDirect([&] { _uni->write_logweights2file(f.stream(fLogweight), prec, width); });
    f.write2(fGmoment, _uni->gMean(), 1, _uni->gVar(), 1);
    f.write(fLambda, _uni->lambda(), 1);
  }
  if (withAlloc) f.write(fAlloc, _alloc.aP(), _alloc.length());
}

// lambdaA gets the smoothing parameters first, two for a bivariate and one for a univariate
// G-spline, then the a coefficients. A bivariate total_length of 25 therefore needs 27 entries.
// The allocations go back through the counterparts of the conversions in the constructor.
void Run::handBack(double* lambdaA, int* alloc) const {
  if (bivariate()) {
    const double* lambda = _bi->lambda();
    lambdaA[0] = lambda[0];
    lambdaA[1] = lambda[1];
    const double* a = _bi->a();
    for (int c = 0; c < _bi->total_length(); c++) lambdaA[2 + c] = a[c];
    util_BiGspline2::alloc2arrayBi(alloc, &_alloc, _bi->K(), _N);
  } else {
    lambdaA[0] = _uni->lambda()[0];
    const double* a = _uni->a(0);
    for (int j = 0; j < _uni->length()[0]; j++) lambdaA[1 + j] = a[j];
    util_Gspline2::alloc2array(alloc, &_alloc, _uni->K(), _nRandom, _N);
  }
}

}  // namespace mcmc_gsplineRE
