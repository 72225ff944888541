// The further random-effect terms of a run, beside the clusters' random
// effects (crossed or nested grouping factors, observation-level effects):
// each term a normal random-effects object of the family (RandomCL, RandomPoiss)
// kept in the term's own order of the observations (TermIndex), updated given
// everything else as its offset. Between the orders only per-iteration values
// move (offsets in, cells or means in and out). The sum of the terms'
// predictors in data order (ext) joins the offsets of the fixed block, of the
// clusters' random effects and of the moves.
//
// Every sum is formed afresh in a fixed order (never carried by increments),
// so that a chain continued from its state forms the same numbers.
#ifndef MORVEX_ENTRY_MCMC_TERMS_H
#define MORVEX_ENTRY_MCMC_TERMS_H

#include <algorithm>
#include <vector>

#include "core/MatrixRect.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/RandomCL.h"
#include "model/RandomPoiss.h"
#include "model/termIndex.h"

namespace mcmc_terms {

// A term's predictor, one value per observation in term order.
inline const double* termEta(const RandomCL& R) { return R._etaX.aP(); }
inline const double* termEta(const RandomPoiss& R) { return R._eta.aP(); }

template <class RE>
struct Terms {
  std::vector<TermIndex> idx;
  std::vector<RE> re;
  std::vector<MatrixRect<int>> y;       // responses in each term's order
  std::vector<MatrixRect<int>> accept;  // per level, scratch
  MatrixRect<double> ext;               // 1 x n: the terms' predictors summed
  MatrixRect<double> other;             // 1 x n: the same without the term in hand

  bool any() const { return !re.empty(); }
  int size() const { return static_cast<int>(re.size()); }

  // make(term, index, X in term order) builds the term's object.
  template <class Make>
  void build(const std::vector<mcmc_settings::Term>& ts, int n, const int* yData, Make make) {
    if (ts.empty()) return;
    for (const mcmc_settings::Term& t : ts) {
      idx.emplace_back(t.level, n, t.N);
      const TermIndex& ix = idx.back();
      const int p = t.design.p;
      MatrixRect<double> X(p, n);
      ix.gather(X.aP(), t.design.X, p);
      re.push_back(make(t, ix, X.aP()));
      y.emplace_back(1, n);
      ix.gather(y.back().aP(), yData, 1);
      accept.emplace_back(1, t.N);
    }
    ext = MatrixRect<double>(1, n);
    other = MatrixRect<double>(1, n);
    sum(ext.aP(), -1);
  }

  // out = the sum of the predictors of every term but skip, in data order.
  void sum(double* out, int skip) const {
    const int n = ext.length();
    std::fill(out, out + n, 0.0);
    for (int t = 0; t < size(); t++) {
      if (t == skip) continue;
      const int* inv = idx[t].inv();
      const double* e = termEta(re[t]);
      for (int i = 0; i < n; i++) out[i] += e[inv[i]];
    }
  }

  // Each term given the others: offset(t, off) writes the term's offset (term
  // order) from `other`, update(t) runs its sweep. ext is formed afresh after.
  template <class Offset, class Update>
  void sweep(Offset offset, Update update) {
    for (int t = 0; t < size(); t++) {
      sum(other.aP(), t);
      offset(t);
      update(t);
    }
    sum(ext.aP(), -1);
  }

  void store(mcmc_output::SampleFiles& files, const std::vector<mcmc_settings::Term>& ts,
             bool withB) {
    for (int t = 0; t < size(); t++)
      mcmc_output::writeNormalRE(files, re[t], ts[t].hierCenter, withB, t + 1);
  }
  void openFiles(mcmc_output::SampleFiles& files, const std::vector<mcmc_settings::Term>& ts) {
    for (int t = 0; t < size(); t++) files.openTerm(t + 1, ts[t].hierCenter);
  }
  void handBack(const std::vector<mcmc_settings::Term>& ts) const {
    for (int t = 0; t < size(); t++)
      mcmc_output::returnRandomEffects(re[t], ts[t].hierCenter, ts[t].design.Theta,
                                       ts[t].meanInvVar);
  }
};

}  // namespace mcmc_terms

#endif
