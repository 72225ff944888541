#include "gspline/GsplineRE.h"

#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"

std::unique_ptr<GsplineRE> GsplineRE::create(const int* dimPar, const int* typePar,
                                             const double* sigmaKnots, const int* identPar,
                                             const double* auxPar, const double* lambdaPriorPar,
                                             const double* lambdaA, const double* REInvVar) {
  if (dimPar[0] == 2)
    return std::unique_ptr<GsplineRE>(new BiGspline2(dimPar, typePar, sigmaKnots, identPar,
                                                     lambdaPriorPar, lambdaA, REInvVar));
  return std::unique_ptr<GsplineRE>(
      new Gspline2(dimPar, typePar, sigmaKnots, identPar, auxPar, lambdaPriorPar, lambdaA,
                   REInvVar));
}
