// The iteration loop shared by predict_cumlogit and predict_poisson: checks,
// the new-cluster random effects of every used iteration, the mean and the
// quantiles. The model supplies only how one iteration's values are computed.
// run() keeps every iteration's values (the .C entries, which hand them back);
// runBlocked() gives the same summary from blocks of observations (the .Call
// entries).
#ifndef MORVEX_ENTRY_PREDICT_LOOP_H
#define MORVEX_ENTRY_PREDICT_LOOP_H

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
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

// Draws the new-cluster random effects of every used iteration, in order, and
// hands them to f(k, b) (b: N*nRandom values, null without random effects);
// prints the progress counter. REvarSample rows are changed in place.
template <class PerIteration>
void iterate(const Settings& s, const int* G_dim, const double* Gparams,
             const double* REmeanSample, double* REvarSample, const char* wPath,
             const char* indPath, PerIteration f) {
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
    f(k, static_cast<const double*>(bk));
    predict_common::print_iter_info2(backs, k, nwrite, s.niter);
  }
  Host::print("\n");
}

// A model's values for observations [first, first + nObs), which lie in the
// N clusters of sizes ni, the first of them with random effects b:
//   typename Model::Work           work storage of one caller
//   model.allocate(work, nObs)     sized for up to nObs observations
//   model.values(work, k, b, first, nObs, N, ni, out)   iteration k
//   model.perObs                   values per observation
// Every value depends on its own observation only, so any split of the
// observations gives the same numbers.

// Runs the iterations keeping all niter*m values in perIter (only the last
// iteration's without storeAll and quantiles) and the summary.
template <class Model>
void run(const Settings& s, double* perIter, double* summary, const double* quantProb,
         const int* G_dim, const double* Gparams, const double* REmeanSample,
         double* REvarSample, const char* wPath, const char* indPath, const Model& model,
         const int* ni) {
  const long long m = s.m;
  const int n = static_cast<int>(m / model.perObs);
  const bool keep = s.storeAll || s.nquant;
  typename Model::Work work;
  model.allocate(work, n);
  for (long long i = 0; i < m; i++) summary[i] = 0;
  iterate(s, G_dim, Gparams, REmeanSample, REvarSample, wPath, indPath,
          [&](int k, const double* b) {
            double* out = perIter + (keep ? k * m : 0);
            model.values(work, k, b, 0, n, s.N, ni, out);
            for (long long i = 0; i < m; i++) summary[i] += out[i];
          });
  for (long long i = 0; i < m; i++) summary[i] /= s.niter;
  if (s.nquant) {
    Host::print("Computing quantiles\n");
    Quantile2::quantile(summary + m, perIter, s.m, s.niter, quantProb, s.nquant);
  }
}

// Values per block of observations: a block's values of every iteration are
// kept together and summarised before the next block; the quantiles gather
// kGroup values' iterations at a time (a row's kGroup values are adjacent).
const int kBlockValues = 1024;
const int kGroup = 32;

// Runs work(t) on `threads` threads (t = 0 in the caller); a thread that cannot
// be started leaves its share to the others. work must not throw.
template <class Work>
void inThreads(int threads, Work work) {
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back(work, t);
    } catch (...) {
      break;
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
}

// The same summary as run() (equal bit for bit, the same random numbers
// drawn) without holding every iteration's values: the new-cluster random
// effects of a run of iterations are drawn (all of them for quantiles, else
// at most kDrawsHeld values at a time), then blocks of observations are
// evaluated for those iterations on up to `threads` threads, each value's sum
// taken in the order of the iterations as run() takes it. REvarSample rows are
// changed in place as in run().
const long long kDrawsHeld = 1 << 20;

template <class Model>
void runBlocked(const Settings& s, double* summary, const double* quantProb,
                const int* G_dim, const double* Gparams, const double* REmeanSample,
                double* REvarSample, const char* wPath, const char* indPath,
                const Model& model, const int* ni, int threads) {
  if (s.nquant) Quantile2::checkProbs(quantProb, s.nquant);
  const long long m = s.m, niter = s.niter, perB = static_cast<long long>(s.N) * s.nRandom;
  const int n = static_cast<int>(m / model.perObs);
  const Quantile2::Rule rule(quantProb, s.nquant, s.niter);
  const long long held =
      s.nquant || perB == 0 ? niter : std::max(1LL, std::min(niter, kDrawsHeld / perB));

  std::vector<double> draws;
  if (s.REdist != None)
    predict_common::allocateZeroed(draws, argCheck::product({held, perB}), s.module,
                                   "Not enough memory available (random effects)");

  std::vector<int> start(s.N + 1, 0);
  for (int c = 0; c < s.N; c++) start[c + 1] = start[c] + ni[c];
  const int obsPerBlock = std::max(1, std::min(n, kBlockValues / model.perObs));
  const int nBlocks = (n + obsPerBlock - 1) / obsPerBlock;
  const long long blockValues = static_cast<long long>(obsPerBlock) * model.perObs;
  const long long groups = (blockValues + kGroup - 1) / kGroup;
  const int nThreads = std::max(1, std::min(threads, nBlocks));

  struct Scratch {
    typename Model::Work work;
    std::vector<double> row, rows, group;
    std::vector<int> ni;
    Quantile2::Rule::Scratch quantiles;
  };
  std::vector<Scratch> scratch(nThreads);
  for (Scratch& sc : scratch) {
    model.allocate(sc.work, obsPerBlock);
    sc.row.assign(blockValues, 0.0);
    if (s.nquant) {
      predict_common::allocateZeroed(sc.rows, argCheck::product({niter, groups * kGroup}),
                                     s.module, "Not enough memory available (values of a block)");
      sc.group.assign(static_cast<size_t>(niter) * kGroup, 0.0);
    }
    sc.ni.assign(obsPerBlock, 0);
    rule.allocate(sc.quantiles);
  }
  for (long long j = 0; j < m; j++) summary[j] = 0;

  // Iterations k0 .. k1 - 1, whose random effects are held in draws.
  const auto evaluate = [&](long long k0, long long k1) {
    std::atomic<int> next(0);
    inThreads(nThreads, [&](int t) {
      Scratch& sc = scratch[t];
      for (int blk = next++; blk < nBlocks; blk = next++) {
        const int first = blk * obsPerBlock, nObs = std::min(obsPerBlock, n - first);
        const int last = first + nObs;
        const int c0 = static_cast<int>(std::upper_bound(start.begin(), start.end(), first) -
                                        start.begin()) - 1;
        int nb = 0;
        for (int c = c0; c < s.N && start[c] < last; c++)
          sc.ni[nb++] = std::min(start[c + 1], last) - std::max(start[c], first);
        const long long mb = static_cast<long long>(nObs) * model.perObs;
        double* out = summary + static_cast<long long>(first) * model.perObs;
        double* row = sc.row.data();
        for (long long k = k0; k < k1; k++) {
          const double* b =
              draws.empty() ? nullptr : draws.data() + (k - k0) * perB + c0 * s.nRandom;
          model.values(sc.work, static_cast<int>(k), b, first, nObs, nb, sc.ni.data(), row);
          for (long long j = 0; j < mb; j++) out[j] += row[j];
          // Group g keeps its values of iteration k together at g niter kGroup + k kGroup.
          if (s.nquant)
            for (long long j0 = 0; j0 < mb; j0 += kGroup)
              std::copy(row + j0, row + std::min<long long>(j0 + kGroup, mb),
                        sc.rows.begin() + j0 * niter + k * kGroup);
        }
        if (!s.nquant) continue;
        // All iterations are held: the block's quantiles now.
        for (long long j0 = 0; j0 < mb; j0 += kGroup) {
          const long long ng = std::min<long long>(kGroup, mb - j0);
          const double* rows = sc.rows.data() + j0 * niter;
          for (long long k = 0; k < niter; k++)
            for (long long g = 0; g < ng; g++) sc.group[g * niter + k] = rows[k * kGroup + g];
          for (long long g = 0; g < ng; g++)
            rule.apply(sc.group.data() + g * niter, out + m + j0 + g, m, sc.quantiles);
        }
      }
    });
  };

  long long k0 = 0;
  iterate(s, G_dim, Gparams, REmeanSample, REvarSample, wPath, indPath,
          [&](int k, const double* b) {
            if (b) std::copy(b, b + perB, draws.begin() + (k - k0) * perB);
            if (k + 1 - k0 == held || k + 1 == niter) {
              evaluate(k0, k + 1);
              k0 = k + 1;
            }
          });
  // The quantiles were computed with the last run of iterations.
  if (s.nquant) Host::print("Computing quantiles\n");
  for (long long j = 0; j < m; j++) summary[j] /= s.niter;
}

}  // namespace predict_loop

#endif
