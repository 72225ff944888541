// The settings of one MCMC driver run by name. The decoder of each driver
// entry (mcmc_cumlogit.cpp, mcmc_poisson.cpp) checks the caller's positional
// arrays and codes and fills these structs; past the decoder nothing reads a
// positional code or a bit of store. A new option is a named field here.
//
// Fields a family has no use for keep their defaults (no logit-specific
// design and C = 1 for Poisson, no offset for the cumulative logit).
#ifndef MORVEX_ENTRY_MCMC_SETTINGS_H
#define MORVEX_ENTRY_MCMC_SETTINGS_H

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
// inverse variance (NormalRE::buildMoments).
struct Priors {
  const double* fixed = nullptr;
  int meanCode = 0, invVarCode = 0;
  const double* mean = nullptr;
  const double* invVar = nullptr;
};

// The moves added to a sweep. Which family has which, and under which
// random effects, is in the header of the move and in the decoders.
struct Moves {
  bool shift = false;       // thresholdShift (cumulative logit), interceptShiftPoiss (Poisson)
  bool interweave = false;  // interweaveSD (cumulative logit)
  bool scaleMove = false;   // gsplineCollapsed::drawScale alone (Poisson, one G-spline RE)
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
  // Threads of the likelihood passes and cluster steps of a sweep (1: none
  // started). The files do not depend on it.
  int threads = 1;
};

// The number of threads a caller asks for in slot 0 of the idle G-spline
// array auxPar of the drivers (which no operation reads): below 1, as in
// callers that pass zeros there, one; at most kMaxThreads.
constexpr int kMaxThreads = 64;
inline int decodeThreads(const double* auxPar) {
  const double t = auxPar ? auxPar[0] : 0.0;
  if (!(t >= 1.0)) return 1;
  return t >= kMaxThreads ? kMaxThreads : static_cast<int>(t);
}

}  // namespace mcmc_settings

#endif
