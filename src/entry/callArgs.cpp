/*
 * Looks elements up by name in an R list and returns pointers into the list's own vectors, valid
 * only while the list is. Every lookup goes through find(), which marks the element read;
 * noneUnread() refuses whatever is still unmarked, so it belongs after the last lookup. Failures
 * go to argCheck::fail, and the code behind those calls relies on it not returning.
 */
#include "entry/callArgs.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace callArgs {

namespace {

const char* typeName(int type) {
  switch (type) {
    case STRSXP: return "one string";
    case INTSXP: return "integer";
    case LGLSXP: return "logical";
    default: return "double";
  }
}

}  // namespace

Args::Args(SEXP list, const argCheck::Entry& entry)
    : _list(list), _names(R_NilValue), _entry(entry) {
  if (TYPEOF(list) != VECSXP) argCheck::fail(_entry, "the arguments must come as a list");
  _names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(_names) != STRSXP) argCheck::fail(_entry, "the argument list must be named");
  _read.assign(static_cast<size_t>(XLENGTH(list)), 0);
}

// The first match wins: when a name occurs twice, the second element stays unmarked and
// noneUnread() reports it.
int Args::find(const char* name) const {
  const R_xlen_t len = XLENGTH(_list);
  for (R_xlen_t j = 0; j < len; j++) {
    if (std::strcmp(CHAR(STRING_ELT(_names, j)), name)) continue;
    _read[static_cast<size_t>(j)] = 1;
    return static_cast<int>(j);
  }
  return -1;
}

SEXP Args::element(const char* name) const {
  const int j = find(name);
  if (j < 0) argCheck::fail(_entry, "argument %s is missing", name);
  return VECTOR_ELT(_list, j);
}

// Strings must be a single non-NA value and integer vectors non-empty, because str() and i() read
// element 0 without a further check; a double vector may be empty.
SEXP Args::get(const char* name, int type) const {
  SEXP x = element(name);
  if (TYPEOF(x) != type || XLENGTH(x) > INT_MAX ||
      (type == STRSXP && (XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)) ||
      (type == INTSXP && XLENGTH(x) < 1))
    argCheck::fail(_entry, "argument %s must be %s", name, typeName(type));
  return x;
}

// Capped at INT_MAX, so that a longer vector cannot turn into a negative count.
int Args::length(const char* name) const {
  return static_cast<int>(std::min<R_xlen_t>(XLENGTH(element(name)), INT_MAX));
}

const int* Args::ip(const char* name) const { return INTEGER(get(name, INTSXP)); }
const double* Args::dp(const char* name) const { return REAL(get(name, REALSXP)); }
const char* Args::str(const char* name) const { return CHAR(STRING_ELT(get(name, STRSXP), 0)); }

bool Args::flag(const char* name) const {
  SEXP x = element(name);
  const int type = TYPEOF(x);
  // R stores a logical NA as NA_INTEGER, so this one value covers NA, a wrong type and a wrong
  // length.
  const int v = XLENGTH(x) != 1 ? NA_INTEGER
                : type == LGLSXP ? LOGICAL(x)[0]
                : type == INTSXP ? INTEGER(x)[0]
                                 : NA_INTEGER;
  if (v == NA_INTEGER) argCheck::fail(_entry, "argument %s must be TRUE or FALSE", name);
  return v != 0;
}

void Args::needs(std::initializer_list<std::pair<const char*, long long>> lengths) const {
  for (const auto& l : lengths) {
    const int have = length(l.first);
    if (have < l.second)
      argCheck::fail(_entry, "argument %s has %d values, needs %lld", l.first, have, l.second);
  }
}

void Args::noneUnread() const {
  for (size_t j = 0; j < _read.size(); j++)
    if (!_read[j])
      argCheck::fail(_entry, "argument %s is not one this entry takes",
                     CHAR(STRING_ELT(_names, static_cast<R_xlen_t>(j))));
}

}  // namespace callArgs
