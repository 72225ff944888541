// Random-effects part of the cumulative logit mixed model: RandomRE over the
// design DesignCL. Cluster k has a vector b_k of nTheta = p + q C components
// in the coefficient layout of util_cumlogit.h, which enters its own
// observations' linear predictors as
//   eta_c(i) = (logit-c part of b_k)' v_i + (common part of b_k)' x_i,
// with the fixed-effects linear predictor as offset. The design holds the
// random-effect design matrices and the current linear predictors.
//
// The fields are public on purpose: the stateless updates (mcmc_common,
// mcmc_Random) and the drivers receive them one by one. Every member is a
// value that copies and moves itself. After construction and every update,
// _etaX, _etaV and _eta agree with _Theta.
#ifndef MORVEX_MODEL_RANDOMCL_H
#define MORVEX_MODEL_RANDOMCL_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalRE.h"
#include "model/RandomRE.h"
#include "model/clusterSteps.h"
#include "model/ll_function.h"
#include "model/mcmc_common.h"

class DesignCL : public NormalRE {
 public:
  // X p x n, V q x n; C logits.
  struct Layout {
    int p = 0, q = 0, C = 1;
    const double* X = nullptr;
    const double* V = nullptr;
  };
  // prob: (C+1) x n, the cells of the current state; probProp: room for
  // maxni observations; offset: C x n.
  struct Obs {
    MatrixRect<double>* prob;
    MatrixRect<double>* probProp;
    const MatrixRect<double>* offset;
    const MatrixRect<int>* y;
  };

  static constexpr const char* kName = "RandomCL";
  static constexpr const char* kTitle = "\nObject of class RandomCL:\n=========================\n";
  static constexpr const char* kUpdateRE1 = "RandomCL::updateRE1";
  static constexpr const char* kUpdateRE2 = "RandomCL::updateRE2";
  static constexpr const char* kGsplineCaller = "RandomCL: updateRE2";

  int _p = 0;  // rows of _X
  int _q = 0;  // rows of _V
  int _C = 1;  // logits; _nTheta = p + q C

  MatrixRect<double> _etaX;      // 1 x n
  MatrixRect<double> _etaV;      // C x n
  MatrixRect<double> _eta;       // C x n, _etaV + _etaX
  MatrixRect<double> _etaXProp;  // 1 x maxni, proposal of the cluster in hand
  MatrixRect<double> _etaVProp;  // C x maxni
  MatrixRect<double> _etaProp;   // C x maxni

  MatrixRect<double> _X;  // p x n
  MatrixRect<double> _V;  // q x n

  // Sum over clusters of fn at b_k on the cluster's slices; offset is C x n,
  // prob (C+1) x n. A cluster at minus infinity makes the sum minus infinity;
  // _U and _I keep the last cluster's values. Needs nTheta > 0.
  void ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset, const int* y,
                    const int& updateEta, const int& order, ll_cumlogit_fn fn);

  // The predictor of a further term (common part only), in its order.
  const double* termEta() const { return _etaX.aP(); }

 protected:
  // What RandomRE asks of its design (RandomRE.h); _work: 5 C values.
  void setLayout(const Layout& L);
  int etaRows() const { return _C; }
  void buildDesign(const Layout& L);
  void formClusterEta(int k, long long s);
  void buildProposals();
  void stepCluster(int* accept, double* llk, int k, long long s, const Obs& o,
                   const ClusterPrior& pr, const char* caller);
  mcmc_common::StepOutcome evaluateCluster(int k, long long s, const Obs& o, clusterSteps::Slot& sl,
                                           const ClusterPrior& pr);
  void commitCluster(long long s, int nk, const Obs& o);
  static void drawProposal(double* z, const int& d) { mcmc_common::drawProposalCL(z, d); }
  [[noreturn]] void failCluster(int k, const char* caller, int status) const;

  void printSizes() const;
  void printPredictors(int shown) const;
};

extern template class RandomRE<DesignCL>;
using RandomCL = RandomRE<DesignCL>;

#endif
