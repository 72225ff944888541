// Position of the diagonal element (j, j) in a lower triangle of order n
// stored column by column.
#ifndef MORVEX_CORE_PACKEDINDEX_H
#define MORVEX_CORE_PACKEDINDEX_H

inline int packedDiag(int j, int n) { return j * (2 * n - j + 1) / 2; }

#endif
