/*
 * Draws the mean and the inverse variance of normal random effects, each update choosing its
 * sampler by a prior code and leaving the draw itself to mcmc_common. The mean update first
 * reduces the effects to their average and draws from that and the current inverse variance. The
 * inverse-variance update works from the effects and the current mean, then brings the Cholesky
 * factor in line with the new matrix, so that matrix and factor change together.
 */
#include "model/mcmc_Random.h"

#include <cmath>

#include "core/Cholesky2.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/hostGuard.h"
#include "model/mcmc_common.h"

namespace mcmc_Random {

namespace {

const char* const invVarCaller = "mcmc_Random::updateInvVarRE1";

// Reports without stopping, so the sampler goes on with the deficient draw.
void warnNotFullRank(const MatrixLT<double>* REInvVar) {
  Host::print(
      "WARNING: mcmc_Random::updateInvVarRE1(...), sampled _REInvVar is not of full rank\n");
  Host::print("_REInvVar:\n");
  REInvVar->print(0);
}

}  // namespace

void updateMeanRE1(MatrixRect<double>* REMean, MatrixRect<double>* ThetaBar,
                   MatrixRect<double>* ThetaWork, MatrixRect<double>* U,
                   MatrixLT<double>* I, const MatrixRect<double>* Theta,
                   const MatrixLT<double>* REInvVar,
                   const MatrixRect<double>* REMeanPriorWMean,
                   const MatrixRect<double>* REMeanPriorInvVar,
                   const int& prior_for_REMean, const int& nTheta, const int& N) {
  static const int rowMeans = 1;
  static const bool diagPrior = true;
  Theta->mean(ThetaBar->aP(), rowMeans);

  switch (prior_for_REMean) {
    case 0:
      return;
    case 1:
      // The components are drawn jointly because REInvVar may link them, although their priors are
      // independent (diagPrior).
      mcmc_common::update_norm_mean1(REMean->aP(), I, U, ThetaWork, ThetaBar->aP(),
                                     REInvVar->aP(), REMeanPriorWMean->aP(),
                                     REMeanPriorInvVar->aP(), diagPrior, N, nTheta,
                                     "mcmc_Random::updateMeanRE1");
      return;
    default:
      Host::printErr("prior_for_REMean = %d\n", prior_for_REMean);
      errorR("Error in mcmc_Random: updateMeanRE1(). Update is not implemented for required "
             "prior_for_REMean");
  }
}

void updateInvVarRE1(MatrixLT<double>* REInvVar, MatrixLT<double>* REInvVarL,
                     MatrixRect<double>* ThetaCentred, MatrixRect<double>* U,
                     MatrixLT<double>* I, MatrixRect<double>* work2,
                     const MatrixRect<double>* Theta, const MatrixRect<double>* REMean,
                     const MatrixRect<double>* REInvVarPriorDF,
                     const MatrixLT<double>* REInvVarPriorInvScale,
                     const int& prior_for_REInvVar, const int& nTheta, const int& N) {
  // Set-aside pivots leave zero columns in the factor, as chinv0 expects.
  static const int keepFactor = 0;

  switch (prior_for_REInvVar) {
    case 0:
      return;

    case 1: {
      mcmc_common::update_norm_invvar_wishart(
          REInvVar->aP(), I, ThetaCentred->aP(), work2->aP(), Theta->aP(), REMean->aP(),
          REInvVarPriorDF->aP(), REInvVarPriorInvScale->aP(), N, nTheta, invVarCaller);
      // cholesky0 factors in place, so it is given a copy and REInvVar keeps the drawn matrix.
      Vek_BLAS_LAPACK::copyLT(REInvVarL->aP(), REInvVar->aP(), nTheta);
      const int rank =
          cholesky0(REInvVarL->aP(), REInvVarL->workP(), nTheta, REInvVarL->diagIP(), keepFactor);
      if (rank < nTheta) warnNotFullRank(REInvVar);
      return;
    }

    case 2: {
      mcmc_common::update_norm_invvar_sduniform(REInvVar->aP(), U->aP(), Theta->aP(),
                                                REMean->aP(), REInvVarPriorInvScale->aP(), N,
                                                nTheta, invVarCaller);
      const int* diagI = REInvVar->diagIP();
      const double* D = REInvVar->aP();
      for (int j = 0; j < nTheta; j++) {
        // The negated test also catches NaN, and the break gives one warning however many margins
        // fail.
        if (!(D[diagI[j]] > 0)) {
          warnNotFullRank(REInvVar);
          break;
        }
      }
      // The Cholesky factor of a diagonal matrix is the square root of its diagonal, so no
      // factorisation is run: inverse variances 4 and 9 give 2 and 3. Off-diagonal elements are
      // copied as they are, and the shortcut holds only while they are zero.
      double* L = REInvVarL->aP();
      Vek_BLAS_LAPACK::copyLT(L, D, nTheta);
      for (int j = 0; j < nTheta; j++) L[diagI[j]] = std::sqrt(L[diagI[j]]);
      return;
    }

    case 3:
      // Code 3 has no sampler here, whereas updateInvVarRE2 accepts it.
      errorR("Error in mcmc_Random: mcmc_Random::updateInvVarRE1(). Independent gamma priors "
             "for normal random effects inverse variances not implemented.");

    default:
      Host::printErr("prior_for_REInvVar=%d\n", prior_for_REInvVar);
      errorR("Error in mcmc_Random: mcmc_Random::updateInvVarRE1(). Update is not implemented "
             "for required prior_for_REInvVar");
  }
}

}  // namespace mcmc_Random
