// The iteration loop shared by predict_cumlogit and predict_poisson: checks,
// the new-cluster random effects of every used iteration, the mean and the
// quantiles. The model supplies only how one iteration's values are computed.
#ifndef MORVEX_ENTRY_PREDICT_LOOP_H
#define MORVEX_ENTRY_PREDICT_LOOP_H

#include <fstream>
#include <string>
#include <vector>

#include "core/In_Output.h"
#include "core/argCheck.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "core/summary_BiGsplineA.h"
#include "core/summary_Gspline1A.h"
#include "entry/Quantile2.h"
#include "entry/predict_common.h"

namespace predict_loop {

enum REdistCode { None = 0, Normal = 1, Gspline = 2 };

struct Settings {
  const char* module;
  int m;        // values per iteration
  int N;        // clusters
  int nRandom;  // random effects per cluster
  int niter, skip, by, nquant, storeAll, REdist, withREmean, isVar, logw, onlyNonZero, nwrite;
};

// The checks every prediction makes before it builds anything, in the order
// niter, skip, by, then the random-effect description; `dimDetail` is the
// detail line of a G_dim[0] that does not match nRandom.
template <class DimDetail>
void checkSettings(const Settings& s, const int* G_dim, DimDetail dimDetail) {
  if (s.niter < 1) {
    Host::printErr("niter=%d\n", s.niter);
    errorRFile(s.module, "niter must be positive");
  }
  if (s.skip < 0) {
    Host::printErr("skip=%d\n", s.skip);
    errorRFile(s.module, "Incorrect value of skip");
  }
  if (s.by < 1 || s.by > s.niter) {
    Host::printErr("niter=%d,  by=%d\n", s.niter, s.by);
    errorRFile(s.module, "Incorrect value of by");
  }
  const argCheck::Entry e = argCheck::Entry::file(s.module);
  argCheck::atLeast(e, "the number of quantiles", s.nquant, 0, "nquant");
  argCheck::atLeast(e, "the progress interval", s.nwrite, 1, "nwrite");
  if (s.REdist < None || s.REdist > Gspline) errorRFile(s.module, "Unknown REdist argument");
  if (s.REdist == None && s.nRandom != 0)
    errorRFile(s.module, "Positive nRandom and _None random effects?");
  if (s.REdist == Normal)
    argCheck::atLeast(e, "the number of random effects", s.nRandom, 1, "pRE, qRE");
  if (s.REdist == Gspline) {
    if (G_dim[0] != s.nRandom) {
      dimDetail();
      errorRFile(s.module, "nRandom does not coincide with G_dim[0]");
    }
    if (s.nRandom < 1 || s.nRandom > 2) {
      Host::printErr("nRandom=%d\n", s.nRandom);
      errorRFile(s.module, "Not implemented for G-spline random effects of dimension > 2");
    }
    argCheck::elementsAtLeast(e, "the numbers K of knots on each side", G_dim + 1, s.nRandom, 0,
                              "G_dim[-1]");
  }
  argCheck::lengthsFit(
      e, {{"the length niter*m of the per-iteration values", argCheck::product({s.niter, s.m}),
           "niter"},
          {"the length m*(1 + nquant) of the summary", argCheck::product({s.m, 1LL + s.nquant}),
           "nquant"},
          {"the length N*nRandom of the random effects", argCheck::product({s.N, s.nRandom}),
           "N"}});
}

// Runs the iterations. values(k, b, out) writes iteration k's m values to out
// from the random effects b (null without random effects).
template <class Values>
void run(const Settings& s, double* perIter, double* summary, const double* quantProb,
         const int* G_dim, const double* Gparams, const double* REmeanSample,
         double* REvarSample, const char* wPath, const char* indPath, Values values) {
  const long long m = s.m;
  const bool keep = s.storeAll || s.nquant;
  for (long long i = 0; i < m; i++) summary[i] = 0;
  const int nwrite = s.nwrite < s.niter ? s.nwrite : s.niter;
  int backs = 0;

  std::vector<double> b, w, sigma;
  std::vector<int> ind;
  int nknots[2] = {0, 0}, total = 0;
  std::ifstream wFile, indFile;
  const std::string wP = wPath ? wPath : "", indP = indPath ? indPath : "";
  const int nR = s.nRandom;
  const long long packed = argCheck::packedLength(nR);
  if (s.REdist != None) b.assign(static_cast<size_t>(s.N) * nR, 0.0);
  if (s.REdist == Gspline) {
    for (int d = 0; d < nR; d++) nknots[d] = 2 * G_dim[d + 1] + 1;
    total = nR == 1 ? nknots[0] : nknots[0] * nknots[1];
    for (int d = 0; d < nR; d++) sigma.insert(sigma.end(), nknots[d], Gparams[d]);
    w.assign(total, 0.0);
    ind.assign(total, 1);
    In_Output::open_File_toRead(wFile, wP, s.skip);
    if (nR == 2 && s.onlyNonZero) In_Output::open_File_toRead(indFile, indP, s.skip);
  }
  const double* knots1 = Gparams + nR;
  const double* knots2 = knots1 + nknots[0];

  Host::print("Values evaluated: ");
  for (int k = 0; k < s.niter; k++) {
    const double* mu = REmeanSample + static_cast<long long>(k) * nR;
    double* bk = b.empty() ? nullptr : b.data();
    if (s.REdist == Normal) {
      double* D = REvarSample + k * packed;
      if (s.withREmean)
        predict_common::predict_Nrandom_effect(bk, D, mu, &nR, &s.N, &s.isVar);
      else
        predict_common::predict_Nrandom_effect_Zero(bk, D, &nR, &s.N, &s.isVar);
    } else if (s.REdist == Gspline) {
      const int skiprows = k == 0 ? 0 : s.by - 1;
      double* scale = REvarSample + static_cast<long long>(k) * nR;
      if (nR == 1) {
        summary_Gspline1A::readWeightsFromFiles1(w.data(), skiprows, k, &total, wFile, wP);
        if (s.withREmean)
          predict_common::predict_G1random_effect(bk, w.data(), scale, mu, &s.N, &s.isVar,
                                                  knots1, sigma.data(), &total, &s.logw);
        else
          predict_common::predict_G1random_effect_Zero(bk, w.data(), scale, &s.N, &s.isVar,
                                                       knots1, sigma.data(), &total, &s.logw);
      } else {
        if (s.onlyNonZero) {
          int nNonzero = 0;
          summary_BiGsplineA::readWeightsFromFilesBi(&nNonzero, ind.data(), w.data(), skiprows,
                                                     k, &total, indFile, indP, wFile, wP);
        } else {
          summary_Gspline1A::readWeightsFromFiles1(w.data(), skiprows, k, &total, wFile, wP);
        }
        const double* sigma2 = sigma.data() + nknots[0];
        if (s.withREmean)
          predict_common::predict_GBirandom_effect(bk, w.data(), ind.data(), scale, mu, &s.N,
                                                   &s.isVar, knots1, knots2, sigma.data(),
                                                   sigma2, nknots, &total, &s.logw,
                                                   &s.onlyNonZero);
        else
          predict_common::predict_GBirandom_effect_Zero(bk, w.data(), ind.data(), scale, &s.N,
                                                        &s.isVar, knots1, knots2, sigma.data(),
                                                        sigma2, nknots, &total, &s.logw,
                                                        &s.onlyNonZero);
      }
    }
    double* out = perIter + (keep ? k * m : 0);
    values(k, bk, out);
    for (long long i = 0; i < m; i++) summary[i] += out[i];
    predict_common::print_iter_info2(backs, k, nwrite, s.niter);
  }
  Host::print("\n");
  for (long long i = 0; i < m; i++) summary[i] /= s.niter;
  if (s.nquant) {
    Host::print("Computing quantiles\n");
    Quantile2::quantile(summary + m, perIter, s.m, s.niter, quantProb, s.nquant);
  }
}

}  // namespace predict_loop

#endif
