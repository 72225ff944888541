// The MCMC run of both families, written once over a family policy F. The
// driver owns what every family has: set-up of the G-spline random effects,
// the sample files, the sweeps under normal and G-spline random effects, the
// stored rows and the hand-back of the chain's state. F (a policy in the
// family's mcmc_*.cpp) owns what differs:
//
//   module(), fittedFile()        the name in messages, the fitted-values file
//   fixed, random                 the two blocks (members)
//   build(s), buildMoves(s)       the data, blocks and moves from the settings
//   initialLogLik(&ll, s)         the first likelihood pass; errorR if infinite
//   updateFixed(accept, &ll, s)   the fixed block given the other block's eta
//   updateRE1(accept, &ll)        the normal random effects given the fixed eta
//   updateRE2(accept, &ll, G)     the G-spline random effects given the fixed eta
//   movesNormal(&ll, s)           moves after a sweep under normal random effects
//   movesCollapsed(&ll, G, s)     moves with the allocations summed out
//   movesAfterHyper(&ll, G, s)    moves after the G-spline hyperparameters
//   updateTerms(&ll, s)           the further random-effect terms given the rest
//   terms                         those terms (mcmc_terms::Terms, a member)
//   storedLogLik(ll, s)           the log-likelihood written to the sample file
//   fitted()                      the fitted values written per stored row
#ifndef MORVEX_ENTRY_MCMC_DRIVER_H
#define MORVEX_ENTRY_MCMC_DRIVER_H

#include <memory>
#include <string>

#include "core/MatrixRect.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/gsplineSpread.h"
#include "model/gsplineTrend.h"

namespace mcmc_driver {

using mcmc_settings::Settings;

// Everything a run owns, built before any file is touched so that a set-up
// error (bad codes, infinite initial likelihood) leaves the directory alone.
template <class F>
struct Chain {
  F fam;
  std::unique_ptr<mcmc_gsplineRE::Run> gspline;  // G-spline random effects
  std::unique_ptr<mcmc_output::BSummary> bSummary;  // with RunSettings::bSummaryFrom
  MatrixRect<int> accept;
  double ll = 0;
};

template <class F>
void sweep(Chain<F>& ch, const Settings& s) {
  F& f = ch.fam;
  if (s.fixed.nTheta > 0) f.updateFixed(ch.accept.aP(), &ch.ll, s);
  if (!s.random.normal()) return;
  f.random.sweep(s.random.hierCenter, [&] { f.updateRE1(ch.accept.aP() + 1, &ch.ll); });
  f.movesNormal(&ch.ll, s);
  if (f.terms.any()) f.updateTerms(&ch.ll, s);
}

template <class F>
void sweepGspline(Chain<F>& ch, const Settings& s) {
  F& f = ch.fam;
  mcmc_gsplineRE::Run& G = *ch.gspline;
  G.nextSweep();
  if (s.fixed.nTheta > 0) f.updateFixed(ch.accept.aP(), &ch.ll, s);
  // The collapsed moves draw with the allocations summed out; the
  // allocations are drawn right after them.
  f.movesCollapsed(&ch.ll, G, s);
  if (s.gspline.codes.spreadMove) gsplineSpread::move(G.uni(), &f.random);
  if (s.gspline.codes.trendMove)
    gsplineTrend::move(G.bi(), f.random._Theta.aP(), f.random._REMean.aP(), f.random._N);
  G.updateAlloc(f.random._Theta, f.random._REMean);
  f.updateRE2(ch.accept.aP() + 1, &ch.ll, G);
  G.updateHyper(f.random, s.random.hierCenter);
  f.movesAfterHyper(&ch.ll, G, s);
  if (f.terms.any()) f.updateTerms(&ch.ll, s);
}

template <class F>
void storeIteration(mcmc_output::SampleFiles& files, Chain<F>& ch, const Settings& s, int iter,
                    int checkpoint) {
  F& f = ch.fam;
  const bool hc = s.random.hierCenter;
  mcmc_output::writeFirstRows(files, iter, f.storedLogLik(ch.ll, s), f.fixed._Theta,
                              s.fixed.nTheta);
  if (s.random.normal())
    mcmc_output::writeNormalRE(files, f.random, hc, s.run.storeB || checkpoint);
  if (ch.gspline)
    ch.gspline->store(files, f.random, f.fixed._Theta, hc, s.run.storeB || checkpoint,
                      s.gspline.storeAlloc || checkpoint,
                      s.gspline.storeLogweights || checkpoint);
  if (s.run.storeFitted) {
    const MatrixRect<double>& fit = f.fitted();
    files.write(mcmc_output::fFitted, fit.aP(), fit.length());
  }
  f.terms.store(files, s.terms, s.run.storeB || checkpoint);
  if (ch.bSummary) ch.bSummary->add(iter, f.random._Theta.aP());
}

// Everything of the run from the decoded settings; the directory is touched
// only once the chain is built.
template <class F>
void run(const std::string& dir, const Settings& s, mcmc_output::Ending* ending) {
  const mcmc_settings::Random& r = s.random;
  Chain<F> ch;
  F& f = ch.fam;
  f.build(s);
  if (r.gspline()) {
    ch.gspline.reset(new mcmc_gsplineRE::Run(F::module(), r.design.nTheta, r.N, s.gspline,
                                             f.random._REInvVar.aP(), s.iter, s.run.nthin));
    ch.gspline->checkInitialPrecision(f.random);
    ch.gspline->setAdjusted(s.gspline.adjusted, r.hierCenter);
  }
  f.buildMoves(s);
  ch.accept = MatrixRect<int>(1, r.design.nTheta > 0 ? r.N + 1 : 1);
  f.initialLogLik(&ch.ll, s);
  if (s.run.bSummaryFrom > 0 && r.design.nTheta > 0)
    ch.bSummary.reset(new mcmc_output::BSummary(dir, s.run.bSummaryFrom, r.N, r.design.nTheta,
                                                s.iter, F::module()));
  mcmc_output::SampleFiles files(dir, F::fittedFile(), s.run.prec, 1 + f.terms.size());
  files.openRun(s.fixed.nTheta > 0, r.design.nTheta > 0, r.hierCenter, s.run.storeFitted);
  if (ch.gspline) ch.gspline->openFiles(files);
  f.terms.openFiles(files, s.terms);

  const int next = mcmc_output::iterate(
      s.run, s.iter, files, [&] { ch.gspline ? sweepGspline(ch, s) : sweep(ch, s); },
      [&](int it, int checkpoint) { storeIteration(files, ch, s, it, checkpoint); }, ending);
  // At the end of a call only, which the R runner puts on a checkpoint: the
  // file then never gets ahead of the chain state R saves after the call.
  if (ch.bSummary) ch.bSummary->write(next - 1);

  // A failed run hands nothing back; one that ended early (Ending) its state.
  f.fixed._Theta.mat2array(s.fixed.Theta, 0);
  if (r.any())
    mcmc_output::returnRandomEffects(f.random, r.hierCenter, r.design.Theta, r.meanInvVar);
  if (ch.gspline) ch.gspline->handBack(s.gspline.lambdaA, s.gspline.alloc, s.gspline.abscis);
  f.terms.handBack(s.terms);
  *s.iterOut = next;
}

}  // namespace mcmc_driver

#endif
