// The .Call forms of the prediction entries: the arguments of the .C forms
// (without the outputs, storeAll and err) come as one named list, every array's
// length checked, nquant taken as the length of quantProb; the summary, mean
// then one block per quantile, comes back as an m x (1 + nquant) matrix
// allocated by R. The per-iteration values are never all held
// (predict_loop::runBlocked); the caller's arrays are left unchanged.
#ifndef MORVEX_ENTRY_PREDICT_CALL_H
#define MORVEX_ENTRY_PREDICT_CALL_H

#include <Rinternals.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "entry/callArgs.h"
#include "entry/predict_loop.h"

namespace predict_call {

// The list's elements by name (entry/callArgs.h), in the predictions' messages
// ("Error in predict: argument X is missing").
using callArgs::Args;
Args predictArgs(SEXP list);

// The number of threads asked for (0: half the processor's, at most 8).
int threadCount(SEXP threads);

// Runs work(args, threads, out) guarded; work allocates out (allocSummary) and
// fills it. Returns out, or the error flag as an integer (the message is the
// last error message).
template <class Work>
SEXP summary(SEXP args, SEXP threads, Work work) {
  SEXP out = R_NilValue;
  const int flag = EntryFrame::run(EntryFrame::drawsRandom, [&] {
    const Args a = predictArgs(args);
    work(a, threadCount(threads), out);
  });
  if (out != R_NilValue) R_ReleaseObject(out);
  if (Host::jumpPending()) Host::continueJump();
  if (flag) return Rf_ScalarInteger(flag);
  return out;
}

// An m x ncol double matrix kept from the collector until summary() returns.
double* allocSummary(SEXP& out, int m, int ncol);

// The lengths of the arrays the entries' checks read: ni (N values) and G_dim
// (1 + G_dim[0] for G-spline random effects).
void needsForChecks(const Args& a);

// The lengths every model needs of the random-effect arrays.
void needsRandomEffects(const predict_loop::Settings& s, const Args& a);

// The blocked loop on the list's sample arrays; REvarSample is copied first,
// as the draws change it.
template <class Model>
void runBlocked(const predict_loop::Settings& s, const Args& a, const Model& model,
                int threads, SEXP& out) {
  needsRandomEffects(s, a);
  double* summ = allocSummary(out, s.m, 1 + s.nquant);
  const double* var = a.dp("REvarSample");
  std::vector<double> varCopy(var, var + a.length("REvarSample"));
  predict_loop::runBlocked(s, summ, a.dp("quantProb"), a.ip("G_dim"), a.dp("Gparams"),
                           a.dp("REmeanSample"), varCopy.data(), a.str("wPath"),
                           a.str("indPath"), model, a.ip("ni"), threads);
}

}  // namespace predict_call

#endif
