// The named argument list of a .Call entry (the drivers', the predictions'):
// each element read by name, with its type and length checked; a missing
// element, or one of another type, is an error naming it, in the form of the
// entry's messages (argCheck::Entry, e.g. "File mcmc_cumlogit: argument shift
// is missing"). Errors are reported through the library's error helper, so an
// Args is used inside the entry frame only.
//
// An optional element is one line: `if (a.has("terms")) ...`. An entry that
// reads every element it knows can then refuse the rest (noneUnread), so that
// a misspelt optional element is an error too.
#ifndef MORVEX_ENTRY_CALLARGS_H
#define MORVEX_ENTRY_CALLARGS_H

#include <Rinternals.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "core/argCheck.h"

namespace callArgs {

class Args {
 public:
  Args(SEXP list, const argCheck::Entry& entry);

  const argCheck::Entry& entry() const { return _entry; }
  // Whether the list has the element (which then counts as read).
  bool has(const char* name) const { return find(name) >= 0; }
  int length(const char* name) const;
  int i(const char* name) const { return *ip(name); }
  const int* ip(const char* name) const;
  const double* dp(const char* name) const;
  const char* str(const char* name) const;
  // One logical or integer value, not NA: a switch.
  bool flag(const char* name) const;
  // The element itself, of the given type (INTSXP, REALSXP, ...).
  SEXP get(const char* name, int type) const;
  // Errors unless every named array holds at least its number of values.
  void needs(std::initializer_list<std::pair<const char*, long long>> lengths) const;
  // Errors on the first element nothing has asked for.
  void noneUnread() const;

 private:
  SEXP _list, _names;
  argCheck::Entry _entry;
  mutable std::vector<char> _read;
  // Index of the element (marked read), or -1.
  int find(const char* name) const;
  SEXP element(const char* name) const;
};

}  // namespace callArgs

#endif
