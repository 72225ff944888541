// Reading the rows of a bivariate G-spline's index and weight files back.
#ifndef MORVEX_CORE_SUMMARY_BIGSPLINEA_H
#define MORVEX_CORE_SUMMARY_BIGSPLINEA_H

#include <fstream>
#include <string>

namespace summary_BiGsplineA {

// Skips `skiprows` rows of both files in lock-step, then reads one index row
// (k, then k increasing 0-based component indices) and the matching weight row
// (k weights) into the full-length arrays isNonzero and w of *total
// components. `iter` (0-based) numbers the row set in messages. Errors carry
// flag 99.
void readWeightsFromFilesBi(int* nNonzero, int* isNonzero, double* w,
                            const int& skiprows, const int& iter,
                            const int* total, std::ifstream& indFile,
                            const std::string& indPath, std::ifstream& wFile,
                            const std::string& wPath);

}  // namespace summary_BiGsplineA

#endif
