// Fingerprints of R values for the run records: the md5 of the value as
// serialize(x, NULL, xdr = TRUE, version = 2L) writes it, computed while R
// serialises, so that it needs neither a copy of the bytes nor a file.
#ifndef MORVEX_ENTRY_FINGERPRINT_H
#define MORVEX_ENTRY_FINGERPRINT_H

#include <Rinternals.h>

extern "C" {

// A string of 32 hexadecimal digits. R's own errors (memory) end the call
// as R errors: the frame holds plain data only.
SEXP morvex_fingerprint(SEXP x);
}

#endif
