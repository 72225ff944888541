// The .Call form of the MCMC drivers: the inputs of the .C form (under its
// argument names, without auxPar and err) come as one named list, with the
// moves as named switches in place of the bits of store; store[2..3] are the
// G-spline's own flags (allocations, log-weights), idle otherwise.
//
// The list is read into the same mcmc_settings::Inputs the .C adapter fills,
// and the family's decoder checks it; the lengths of the list's arrays are
// checked as well (the .C form cannot know them). The chain's state comes back
// in a list allocated by R before the run (ThetaF, ThetaRE, REMeanInvVar,
// lambdaA, alloc: copies of the inputs, which stay unchanged; iter; err, the
// flag of the .C form: 0, an error's flag with its message stored, or an
// early end 90..93 with the state of the last completed iteration).
//
//   SEXP morvex_mcmc_family(SEXP args) {
//     return mcmc_call::run(args, kEntry, [](const callArgs::Args& a, SEXP out,
//                                            mcmc_output::Ending* ending) {
//       mcmc_settings::Inputs in = mcmc_call::commonInputs(a, out);
//       ...the family's own elements (an optional one: if (a.has("name")) ...),
//       then a.noneUnread(), decode(in), mcmc_call::needs(a, s), the run...
//     });
//   }
#ifndef MORVEX_ENTRY_MCMC_CALL_H
#define MORVEX_ENTRY_MCMC_CALL_H

#include <Rinternals.h>

#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "entry/callArgs.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"

namespace mcmc_call {

// The result list, its state arrays copies of the list's (kept from the
// collector until run() returns).
SEXP allocOutputs(const callArgs::Args& a);

// The elements both families take, the state pointed at out's copies; the
// arrays the decoder's checks read are checked long enough here.
mcmc_settings::Inputs commonInputs(const callArgs::Args& a, SEXP out);

// Once the decoder has checked the sizes: every array of both families holds
// what the run reads.
void needs(const callArgs::Args& a, const mcmc_settings::Settings& s);

// The further random-effect terms of the list's optional element `terms`, a
// list of named lists (level, N, p, X, ThetaRE, REMeanInvVar, hierCenter,
// mean_ivarPrior, REMeanPrior, REInvVarPrior), into s.terms, checked, their
// state pointed at out's copies. After decode().
void decodeTerms(const callArgs::Args& a, SEXP out, mcmc_settings::Settings& s);

// out with its err set (out released), or list(err = flag) when the list
// failed before out was made. Allocates: only from the outermost frame.
SEXP finish(SEXP out, int flag);

// Runs work(args, out, &ending) guarded; returns the result list.
template <class Work>
SEXP run(SEXP list, const argCheck::Entry& entry, Work work) {
  SEXP out = R_NilValue;
  mcmc_output::Ending ending;
  int flag = EntryFrame::run(EntryFrame::drawsRandom, [&] {
    const callArgs::Args a(list, entry);
    out = allocOutputs(a);
    work(a, out, &ending);
  });
  if (Host::jumpPending()) {
    if (out != R_NilValue) R_ReleaseObject(out);
    Host::continueJump();
  }
  if (flag == 0) flag = mcmc_output::endingFlag(ending);
  return finish(out, flag);
}

}  // namespace mcmc_call

#endif
