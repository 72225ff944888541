// The host's reader of sample files: the shape of a file, then its values.
#ifndef MORVEX_ENTRY_READ_SAMPLES_H
#define MORVEX_ENTRY_READ_SAMPLES_H

#include <Rinternals.h>

extern "C" {

// shape (out, 2): the number of rows of the file and of values in its first
// row. threads: the most threads to use (0: half the processor's, at most 8).
void sample_file_shape(char** path, double* shape, const int* threads, int* err);

// The check every reader of sample files makes first: `path` must name a
// regular file (errors name `reader`, the R function reading it).
void check_sample_file(char** path, char** reader, int* err);

// The rows of the file at `path` (a string) after the first `skip`, every
// `thin`-th of them (integers), as a numeric matrix; every row is checked,
// kept or not. On an error the flag (an integer) comes back instead and the
// message is the last error message. Called with .Call: the matrix is filled
// where R allocated it, with no copy.
SEXP morvex_read_sample_file(SEXP path, SEXP skip, SEXP thin, SEXP threads);
}

#endif
