// Random-effects part of the Poisson log-linear mixed model: RandomRE over
// the design DesignPoiss. Cluster k has a vector b_k of nTheta = p components
// that enters its own observations' linear predictors as b_k' x_i, with the
// fixed-effects linear predictor plus the data offset as offset. The design
// holds the random-effect design matrix and the current linear predictors.
//
// The fields are public on purpose: the stateless updates (mcmc_common,
// mcmc_Random) and the driver receive them one by one. Every member is a value
// that copies and moves itself. After construction and every update, _eta
// agrees with _Theta.
#ifndef MORVEX_MODEL_RANDOMPOISS_H
#define MORVEX_MODEL_RANDOMPOISS_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalRE.h"
#include "model/RandomRE.h"
#include "model/clusterSteps.h"
#include "model/mcmc_common.h"

class DesignPoiss : public NormalRE {
 public:
  // X p x n.
  struct Layout {
    int p = 0;
    const double* X = nullptr;
  };
  // mu: n means of the current state; muProp: room for maxni; offset (n
  // values): the fixed-effects linear predictor plus the data offset.
  struct Obs {
    double* mu;
    double* muProp;
    const double* offset;
    const int* y;
    const double* logYFactor;
  };

  static constexpr const char* kName = "RandomPoiss";
  static constexpr const char* kTitle =
      "\nObject of class RandomPoiss:\n==============================\n";
  static constexpr const char* kUpdateRE1 = "RandomPoiss::updateRE1";
  static constexpr const char* kUpdateRE2 = "RandomPoiss::updateRE2";
  static constexpr const char* kGsplineCaller = "RandomPoiss: updateRE2";

  int _p = 0;  // rows of _X; _nTheta = p

  MatrixRect<double> _eta;      // 1 x n, b_k' x_i
  MatrixRect<double> _etaProp;  // 1 x maxni, proposal of the cluster in hand

  MatrixRect<double> _X;  // p x n

  // Sum over clusters of Ll_poisson::ll_poisson at b_k on the cluster's slices
  // (n values each of mu, offset, y, log_y_factor). Every cluster is evaluated,
  // also after one gave minus infinity; _U and _I keep the last cluster's values.
  void ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                  const double* log_y_factor, const int& order);

  // The predictor of a further term, in its order.
  const double* termEta() const { return _eta.aP(); }

 protected:
  // What RandomRE asks of its design (RandomRE.h); _work: p(p+1)/2 values,
  // 1 when p = 0.
  void setLayout(const Layout& L);
  int etaRows() const { return 1; }
  void buildDesign(const Layout& L);
  void formClusterEta(int k, long long s);
  void buildProposals();
  void stepCluster(int* accept, double* llk, int k, long long s, const Obs& o,
                   const ClusterPrior& pr, const char* caller);
  mcmc_common::StepOutcome evaluateCluster(int k, long long s, const Obs& o, clusterSteps::Slot& sl,
                                           const ClusterPrior& pr);
  void commitCluster(long long s, int nk, const Obs& o);
  static void drawProposal(double* z, const int& d) { mcmc_common::drawProposalPoiss(z, d); }
  [[noreturn]] void failCluster(int k, const char* caller, int status) const;

  void printSizes() const;
  void printPredictors(int shown) const;
};

extern template class RandomRE<DesignPoiss>;
using RandomPoiss = RandomRE<DesignPoiss>;

#endif
