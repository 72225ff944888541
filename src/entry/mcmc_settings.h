// The settings of one MCMC driver run by name, and the caller's inputs they
// are decoded from. Both entry forms of a driver (the .C adapter with its
// positional arrays, the .Call entry with its named list, entry/mcmc_call.h)
// fill the same Inputs; the family's decoder, decode() in mcmc_cumlogit.cpp or
// mcmc_poisson.cpp, checks them once and fills Settings. Past the decoder
// nothing reads a positional code or a bit of store. A new option is a named
// field here (and a named element of the .Call list).
//
// Fields a family has no use for keep their defaults (no logit-specific
// design and C = 1 for Poisson, no offset for the cumulative logit).
#ifndef MORVEX_ENTRY_MCMC_SETTINGS_H
#define MORVEX_ENTRY_MCMC_SETTINGS_H

#include <vector>

#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "model/NormalRE.h"

namespace mcmc_settings {

// Responses: n of them; categories 0..C (cumulative logit) or counts with
// their offsets (Poisson).
struct Data {
  int n = 0;
  const int* y = nullptr;
  int C = 1;
  const double* offset = nullptr;
};

// A linear predictor X' theta_x (+ V' theta_v per logit): p x n, q x n. The
// fixed part holds nTheta coefficients in Theta, the random part nTheta per
// cluster; both arrays are the caller's, read at the start and handed back.
struct Design {
  int p = 0, q = 0;
  const double* X = nullptr;
  const double* V = nullptr;
  double* Theta = nullptr;
  int nTheta = 0;
};

struct Random {
  Design design;
  int dist = NormalRE::None;  // NormalRE::None, Normal or Gspline
  bool hierCenter = false;    // random effects centred at their mean, which is sampled
  int N = 0;                  // clusters
  const int* ni = nullptr;    // observations per cluster
  double* meanInvVar = nullptr;  // their mean, then the packed inverse variance (handed back)
  bool any() const { return dist != NormalRE::None; }
  bool normal() const { return dist == NormalRE::Normal; }
  bool gspline() const { return dist == NormalRE::Gspline; }
};

// Prior parameters: of the fixed coefficients (means, then inverse
// variances), and the codes and parameters of the random-effect mean and
// inverse variance (NormalRE::Prior).
struct Priors {
  const double* fixed = nullptr;
  int meanCode = 0, invVarCode = 0;
  const double* mean = nullptr;
  const double* invVar = nullptr;
  NormalRE::Prior random() const { return {meanCode, invVarCode, mean, invVar}; }
};

// The moves added to a sweep. Which family has which, and under which
// random effects, is in the header of the move and in the decoders.
struct Moves {
  bool shift = false;       // thresholdShift (cumulative logit), interceptShiftPoiss (Poisson)
  bool interweave = false;  // ScaleMove (cumulative logit)
  // Poisson: ScaleMove under normal random effects, gsplineCollapsed::drawScale
  // under one G-spline random effect.
  bool scaleMove = false;
  bool ridge = false;       // ridgeShift (both families, normal RE)
  bool split = false;       // nestSplit, with ridge (both families, nested terms)
  bool scaleNewton = false;  // ScaleMove::useNewton() (cumulative logit)
};

// A further random-effect term: normal random effects of design.p covariates
// with coefficients common to all logits, on a grouping factor whose levels
// need not be contiguous in the data (crossed, nested, one per observation).
// design.X is p x n in data order, design.Theta p x N; meanInvVar and the
// prior as for the clusters' random effects. The files of the t-th further
// term (t = 0, 1, ...) carry the suffix "_<t + 2>" (b_2.sim, varR_2.sim).
struct Term {
  Design design;
  int N = 0;
  const int* level = nullptr;  // n level codes in 1..N
  bool hierCenter = false;
  double* meanInvVar = nullptr;
  Priors priors;  // fixed is not used
};

// The caller's inputs under the names of the .C arguments: scalars by value,
// arrays as pointers. Arrays a family does not take stay null. The state
// arrays are read at the start and handed back: the caller's own in the .C
// form, R-allocated copies in the .Call form. moves: named; the .C form's
// bits of store are read by its adapter instead.
struct Inputs {
  int C = 1, n = 0, N = 0, p = 0, q = 0, pRE = 0, qRE = 0, pRE4C = 0, qRE4C = 0;
  int REdist = 0, hierCenter = 0, writeAll = 0, prec = 0, iter = 0;
  const int *y = nullptr, *ni = nullptr, *interceptIndP = nullptr, *interceptIndQ = nullptr;
  const int *mean_ivarPrior = nullptr, *dimPar = nullptr, *typePar = nullptr;
  const int *identPar = nullptr, *nsimul = nullptr, *store = nullptr;
  const double *offset = nullptr, *X = nullptr, *V = nullptr, *priorTheta = nullptr;
  const double *XRE = nullptr, *VRE = nullptr, *REMeanPrior = nullptr;
  const double *REInvVarPrior = nullptr, *sigmaKnots = nullptr, *lambdaPriorPar = nullptr;
  double *ThetaF = nullptr, *ThetaRE = nullptr, *REMeanInvVar = nullptr, *lambdaA = nullptr;
  int* alloc = nullptr;
  double* abscis = nullptr;  // optional G-spline sampler state (GsplineRE::readAbscis)
  int* iterOut = nullptr;  // the counter after the run
  double threads = 1;      // asked for (decodeThreads)
  Moves moves;
};

struct Settings {
  mcmc_output::RunSettings run;
  int iter = 0;            // the chain's counter before the run
  int* iterOut = nullptr;  // where the counter after the run goes
  Data data;
  Design fixed;
  Random random;
  Priors priors;
  mcmc_gsplineRE::Settings gspline;  // random.gspline() only
  Moves moves;
  std::vector<Term> terms;  // beside random; their effects normal
  // Threads of the likelihood passes and cluster steps of a sweep (1: none
  // started). The files do not depend on it.
  int threads = 1;
};

// The number of threads a caller asks for (the .Call list's "threads"; the
// .C form's slot 0 of the idle G-spline array auxPar, which no operation
// reads): below 1, as in callers that pass zeros there, one; at most
// kMaxThreads.
constexpr int kMaxThreads = 64;
inline int decodeThreads(double t) {
  if (!(t >= 1.0)) return 1;
  return t >= kMaxThreads ? kMaxThreads : static_cast<int>(t);
}

}  // namespace mcmc_settings

#endif
