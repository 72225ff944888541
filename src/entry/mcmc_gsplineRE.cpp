/*
 * Checks, sets up, updates and writes out the G-spline distribution of the random effects for one
 * run. The checks and the choice of the means to adjust come first, since the constructor of Run
 * sizes its buffers by nRandom and relies on the allocations it is given. Run then pairs one
 * GsplineRE with the allocations and the counts per mixture component, which the sweeps change
 * together. The rows written and the state handed back are both read from these same members.
 */
#include "entry/mcmc_gsplineRE.h"

#include <cmath>

#include "core/argCheck.h"
#include "core/hostGuard.h"
#include "core/returnR.h"

namespace mcmc_gsplineRE {

using namespace mcmc_output;

// Refuses settings the G-spline updates cannot handle. The limit of two random effects also bounds
// the two-element array in formAdjusted.
void checkArguments(const char* module, int nRandom, int nThetaRE, int N, int dim,
                    int invVarCode, const double* REInvVarPrior) {
  const argCheck::Entry e = argCheck::Entry::file(module);
  if (nRandom != 1 && nRandom != 2) {
    Host::printErr("nRandom = %d\n", nRandom);
    errorRFile(module,
               "G-spline distribution of random effects only implemented uni- and bivariately.");
  }
  argCheck::require(e, nThetaRE == nRandom,
                    "G-spline random effects need one random effect per random-effect "
                    "coefficient: with hierCenter = 0 and C > 1 there must be no logit-specific "
                    "random effects",
                    "qRE, hierCenter");
  argCheck::inRange(e, "the dimension of the G-spline", dim, nRandom, nRandom,
                    "dimPar[1]");
  const int code = invVarCode;
  argCheck::require(e, code != 1,
                    "G-spline random effects take uniform (code 2) or gamma (code 3) priors of "
                    "their inverse variance, not the Wishart prior (code 1)",
                    "mean_ivarPrior[2]");
  // The scale's full conditional is tau^A exp(...) with A = N/2 - 3/2 (uniform
  // prior) or N/2 + shape - 1 (gamma prior): A <= 0 is not a proper density.
  if (code == 2)
    argCheck::atLeast(e, "the number of clusters under the uniform prior of the G-spline scale",
                      N, 4, "N");
  // Each margin is tested with its own shape: N = 2 with shape 0.5 gives 0.5 and passes, while N =
  // 2 with shape 0 gives 0 and is refused.
  if (code == 3)
    for (int m = 0; m < nRandom; m++)
      argCheck::above(e, "N/2 + shape - 1 of the gamma prior of the G-spline scale",
                      0.5 * N + REInvVarPrior[m] - 1, 0, "REInvVarPrior");
}

namespace {

std::vector<AdjustedSource> fromMeans(int nRandom) {
  std::vector<AdjustedSource> v;
  for (int m = 0; m < nRandom; m++) v.push_back({m, m});
  return v;
}

// Without fixed coefficients the upper bound is -1, so no index passes.
void checkIndices(const argCheck::Entry& e, const std::vector<AdjustedSource>& v, int nThetaF,
                  const char* arg) {
  for (const AdjustedSource& s : v)
    argCheck::inRange(e,
                      "the index of a fixed intercept adjusted by the G-spline mean (a fixed "
                      "coefficient)",
                      s.index, 0, nThetaF - 1LL, arg);
}

}  // namespace

// Pairs each mean to be adjusted with the G-spline margin that shifts it. With hierarchical
// centring the indices count into the random-effect means, otherwise into the fixed coefficients.
std::vector<AdjustedSource> cumlogitAdjusted(const char* module, int nRandom, int hierCenter,
                                             int C, int nThetaF, int pRE4C, int qRE4C,
                                             const int* interceptIndP, const int* interceptIndQ) {
  if (hierCenter) return fromMeans(nRandom);
  const argCheck::Entry e = argCheck::Entry::file(module);
  std::vector<AdjustedSource> q, p;
  if (nRandom == 1) {
    if (qRE4C)
      for (int c = 0; c < C; c++) q.push_back({interceptIndQ[c], 0});
    else if (pRE4C)
      p.push_back({interceptIndP[0], 0});
  } else if (qRE4C && pRE4C) {
    // All C logit-specific intercepts share margin 0; the intercept common to the logits takes
    // margin 1.
    for (int c = 0; c < C; c++) q.push_back({interceptIndQ[c], 0});
    p.push_back({interceptIndP[0], 1});
  } else if (qRE4C) {
    // interceptIndQ holds one pair per logit: c = 1 reads entries 2 and 3, for margins 0 and 1.
    for (int c = 0; c < C; c++) {
      q.push_back({interceptIndQ[2 * c], 0});
      q.push_back({interceptIndQ[2 * c + 1], 1});
    }
  } else if (pRE4C) {
    p.push_back({interceptIndP[0], 0});
    p.push_back({interceptIndP[1], 1});
  }
  if (q.empty() && p.empty()) {
    Host::printErr("qRE4C=%d,  pRE4C=%d,  C=%d,  nRandom=%d\n", qRE4C, pRE4C, C, nRandom);
    errorRFile(module, "Inconsistent qRE4C/pRE4C and nRandom. Contact the author.");
  }
  // The two lists are checked before they are joined, so that an error names the argument the
  // index came from.
  checkIndices(e, q, nThetaF, "interceptIndQ");
  checkIndices(e, p, nThetaF, "interceptIndP");
  q.insert(q.end(), p.begin(), p.end());
  return q;
}

// Without centring the last nRandom coefficients are taken in margin order: p = 5 and nRandom = 2
// give indices 3 and 4 for margins 0 and 1. The bound on p keeps the first index from going
// negative.
std::vector<AdjustedSource> poissonAdjusted(const char* module, int nRandom, int hierCenter,
                                            int p) {
  if (hierCenter) return fromMeans(nRandom);
  const argCheck::Entry e = argCheck::Entry::file(module);
  argCheck::atLeast(e,
                    "the number of fixed coefficients, whose last ones are the intercepts the "
                    "G-spline mean adjusts without hierarchical centring,",
                    p, nRandom, "p");
  std::vector<AdjustedSource> v;
  for (int m = 0; m < nRandom; m++) v.push_back({p - nRandom + m, m});
  return v;
}

// The sweep count starts at iter * nthin, so 1000 stored iterations thinned by 10 start it at
// 10000. The cast comes before the product, which could overflow an int.
Run::Run(const char* module, int nRandom, int N, const Settings& g, const double* REInvVar,
         int iter, int nthin)
    : _nRandom(nRandom), _N(N), _sweep(static_cast<long long>(iter) * nthin) {
  _g = GsplineRE::create(g.codes, g.sigmaKnots, g.identPar, g.lambdaPriorPar, g.lambdaA,
                         REInvVar);
  if (_g->dim() != nRandom) {
    Host::printErr("nRandom=%d,  GsplineRE.dim()=%d\n", nRandom, _g->dim());
    errorRFile(module, "Inconsistent nRandom and GsplineRE.dim(). Contact the author.");
  }
  // The allocations must be read before countAlloc, as the counts are derived from them, and
  // _ipars takes its second entry from those counts.
  _g->readAlloc(&_alloc, g.alloc, N);
  if (g.abscis) _g->readAbscis(g.abscis);
  _mixtureN = MatrixRect<int>(1, _g->total_length());
  _g->countAlloc(&_mixtureN, _alloc, N);
  _ipars[0] = N;
  _ipars[1] = _mixtureN.aP()[0];
  _nLambda = _g->nLambda();
  // Packed lower triangle: two random effects need 3 entries.
  _varRadj = MatrixRect<double>(1, nRandom * (nRandom + 1) / 2);
  _varDiag = MatrixRect<double>(1, 2 * nRandom);
  _rhs = MatrixRect<double>(1, nRandom);
  _z = MatrixRect<double>(1, nRandom);
  _Q = MatrixLT<double>(nRandom);
}

namespace {

// The row files of the G-spline objects, in the order of GsplineRE::writeRows.
const SimFile kRowFiles[] = {fLogweight, fWeight, fKnotInd};

}  // namespace

// Opens the further row files only up to rowFiles(), the same bound writeGsplineRows uses, so both
// must keep to the order of kRowFiles.
void Run::openFiles(SampleFiles& f) const {
  f.open(kRowFiles[0]);
  for (SimFile s : {fAlloc, fLambda, fGmoment, fBetaRadj, fVarRadj}) f.open(s);
  for (int j = 1; j < _g->rowFiles(); j++) f.open(kRowFiles[j]);
}

void Run::updateAlloc(const MatrixRect<double>& Theta, const MatrixRect<double>& REMean) {
  _g->updateAlloc(&_alloc, &_mixtureN, Theta.aP(), REMean.aP(), _N);
}

void Run::formAdjusted(const double* REVar, const int* diagI, const double* REMean,
                       const double* ThetaF) {
  const double* gMean = _g->gMean();
  const double* gVar = _g->gVar();
  double d[2];
  for (int m = 0; m < _nRandom; m++) d[m] = std::sqrt(REVar[diagI[m]]);
  // The indices in _adjusted are positions in this array, so the flag must agree with the
  // hierCenter they were built under.
  const double* base = _adjustedFromMean ? REMean : ThetaF;
  double* adj = _betaRadj.aP();
  for (size_t j = 0; j < _adjusted.size(); j++)
    adj[j] = base[_adjusted[j].index] + d[_adjusted[j].margin] * gMean[_adjusted[j].margin];
  // The packed variance of the mixture on the scale of the random effects.
  double* v = _varRadj.aP();
  // Runs down the columns of the lower triangle, (0,0), (1,0), (1,1), the order in which gVar is
  // read too. Standard deviations 2 and 3 turn an off-diagonal 0.5 into 3.
  for (int c = 0, at = 0; c < _nRandom; c++)
    for (int r = c; r < _nRandom; r++, at++) v[at] = d[r] * d[c] * gVar[at];
}

void Run::writeGsplineRows(SampleFiles& f, bool withAlloc, bool withLogweights) {
  const int width = kFieldWidth, prec = f.prec();
  std::ofstream* files[3];
  for (int j = 0; j < _g->rowFiles(); j++) files[j] = &f.stream(kRowFiles[j]);
  f.writeDirect([&] { _g->writeRows(files, withLogweights, prec, width); });
  const int nVar = _nRandom * (_nRandom + 1) / 2;
  f.write2(fGmoment, _g->gMean(), _nRandom, _g->gVar(), nVar);
  f.write(fLambda, _g->lambda(), _nLambda);
  if (withAlloc) f.write(fAlloc, _alloc.aP(), _alloc.length());
}

// Writes the state into the caller's arrays in the form the constructor reads, so that a later
// call can go on from it. The abscissae are optional: a null pointer skips them here as it does
// there.
void Run::handBack(double* lambdaA, int* alloc, double* abscis) const {
  _g->writeState(lambdaA);
  if (abscis) _g->writeAbscis(abscis);
  _g->writeAlloc(alloc, _alloc, _N);
}

// Keeps the array pointers, so the caller's arrays must outlive the run; lambdaA and alloc are not
// const because handBack writes the final state through them. store needs at least four entries.
void decodeArrays(Settings& g, const int* store, const int* dimPar, const int* typePar,
                  const double* sigmaKnots, const double* lambdaPriorPar, const int* identPar,
                  double* lambdaA, int* alloc) {
  g.storeAlloc = store[2] != 0;
  g.storeLogweights = store[3] != 0;
  g.codes = GsplineSettings::decode(dimPar, typePar);
  g.sigmaKnots = sigmaKnots;
  g.lambdaPriorPar = lambdaPriorPar;
  g.identPar = identPar;
  g.lambdaA = lambdaA;
  g.alloc = alloc;
}

}  // namespace mcmc_gsplineRE
