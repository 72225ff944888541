// Reading the rows of a sample file back, one retained iteration at a time.
#ifndef MORVEX_CORE_SUMMARY_GSPLINE1A_H
#define MORVEX_CORE_SUMMARY_GSPLINE1A_H

#include <fstream>
#include <string>

namespace summary_Gspline1A {

// Skips `skiprows` rows, reads *n numbers into x and discards the rest of that
// row. `iter` (0-based) numbers the row set in messages. Errors carry flag 99.
void readWeightsFromFiles1(double* x, const int& skiprows, const int& iter,
                           const int* n, std::ifstream& file,
                           const std::string& path);

}  // namespace summary_Gspline1A

#endif
