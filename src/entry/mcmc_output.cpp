#include "entry/mcmc_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/argCheck.h"
#include "core/returnR.h"

namespace mcmc_output {

namespace {
// fFitted is named by the driver.
const char* const kSimName[nSimFiles] = {
    "/iteration.sim", "/loglik.sim", "/betaF.sim", "/betaR.sim", "/varR.sim",
    "/accept.sim", nullptr, "/b.sim", "/logweight.sim", "/weight.sim",
    "/knotInd.sim", "/alloc.sim", "/lambda.sim", "/gmoment.sim", "/betaRadj.sim",
    "/varRadj.sim"};
}  // namespace

RunSettings runSettings(const int* nsimul, const int* store, const int* writeAll,
                        const int* prec) {
  RunSettings r;
  r.niter = nsimul[0];
  r.nthin = nsimul[1];
  r.nwrite = nsimul[2];
  r.storeFitted = store[0];
  r.storeB = store[1];
  r.writeAll = *writeAll;
  r.prec = *prec;
  return r;
}

void checkRunSettings(const RunSettings& r, int iter, const char* module) {
  const argCheck::Entry e = argCheck::Entry::file(module);
  argCheck::atLeast(e, "the number of stored iterations", r.niter, 0, "nsimul[1]");
  argCheck::atLeast(e, "the progress and checkpoint period", r.nwrite, 1, "nsimul[3]");
  // 17 digits tell every double apart; more would only widen the files.
  const int maxPrec = 17;
  argCheck::inRange(e, "the precision of the sample files", r.prec, 1, maxPrec, "prec");
  argCheck::atLeast(e, "the iteration counter", iter, 0, "iter");
  argCheck::fitsInt(e, "the counter after the run, iter + niter + 1", iter + 1LL + r.niter,
                    "iter, nsimul[1]");
}

void checkREdist(int REdist, const char* module) {
  const argCheck::Entry e = argCheck::Entry::file(module);
  argCheck::require(e, REdist >= 0 && REdist <= 2, "Unknown REdist argument", nullptr);
}

void checkREPriorCodes(int REdist, int nRandom, const int* mean_ivarPrior, const char* module) {
  if (nRandom <= 0) return;
  const argCheck::Entry e = argCheck::Entry::file(module);
  argCheck::inRange(e, "the prior code of the random-effect mean", mean_ivarPrior[0], 0, 1,
                    "mean_ivarPrior[1]");
  argCheck::inRange(e, "the prior code of the random-effect inverse variance",
                    mean_ivarPrior[1], 0, 3, "mean_ivarPrior[2]");
  argCheck::require(e, REdist != 1 || mean_ivarPrior[1] != 3,
                    "independent gamma priors of the random-effect inverse variance (code 3) "
                    "are not implemented",
                    "mean_ivarPrior[2]");
}

SampleFiles::SampleFiles(const std::string& dir, const char* fittedName, int prec, int groups)
    : _dir(dir),
      _fittedName(fittedName),
      _prec(prec),
      _file(static_cast<size_t>(groups) * nSimFiles),
      _path(_file.size()),
      _committed(_file.size(), 0),
      _pending(_file.size(), 0) {}

void SampleFiles::open(SimFile f, int group) {
  std::string name = f == fFitted ? _fittedName : kSimName[f];
  if (group > 0) name.insert(name.size() - 4, "_" + std::to_string(group + 1));  // before ".sim"
  const int k = slot(f, group);
  _path[k] = In_Output::samplePath(_dir, name.c_str());
  In_Output::openFile(_file[k], _path[k], 'a');
  struct stat st;
  _committed[k] = stat(_path[k].c_str(), &st) == 0 && S_ISREG(st.st_mode)
                      ? static_cast<long long>(st.st_size)
                      : -1;
  _pending[k] = 0;
}

void SampleFiles::commit() {
  for (size_t f = 0; f < _file.size(); f++) {
    if (_committed[f] >= 0) _committed[f] += _pending[f];
    _pending[f] = 0;
  }
}

// Every opened file, also the one whose write failed part way (its partial row
// is not counted in _pending). Streams first, so that nothing still buffered
// reaches a file after its cut.
void SampleFiles::cutBack() noexcept {
  for (size_t f = 0; f < _file.size(); f++)
    if (_file[f].is_open()) _file[f].close();
  for (size_t f = 0; f < _file.size(); f++) {
    if (!_path[f].empty() && _committed[f] >= 0 &&
        truncate(_path[f].c_str(), static_cast<off_t>(_committed[f])) != 0)
      Host::printErr("WARNING: the rows of the failed iteration could not be removed from %s\n",
                     _path[f].c_str());
    _pending[f] = 0;
  }
}

void SampleFiles::openRun(bool fixed, bool random, bool hierCenter, bool fitted) {
  open(fIteration);
  open(fLoglik);
  if (fixed) open(fBetaF);
  if (random) openTerm(0, hierCenter);
  if (fitted) open(fFitted);
}

void SampleFiles::openTerm(int group, bool hierCenter) {
  if (hierCenter) open(fBetaR, group);
  open(fVarR, group);
  open(fB, group);
}

void printProgress(int* flag, int* backs, const int* iter, const int* nwrite,
                   const int* lastIter) {
  if (*nwrite < 1 || (*iter % *nwrite != 0 && *iter != *lastIter)) return;
  *flag = 1;
  if (!Host::progressOn()) return;
  char text[64];
  int len = 0;
  for (int i = 0; i < *backs && i < 16; i++) text[len++] = '\b';
  const int digits = std::snprintf(text + len, sizeof text - len, "%d", *iter);
  Host::print("%s", text);
  *backs = digits > 0 ? digits : 0;
}

int endingFlag(const Ending& e) {
  // by Host::Stop, then after / within an iteration
  static const int flags[3][2] = {{0, 0},
                                  {kInterrupted, kInterruptedInIteration},
                                  {kDeadline, kDeadlineInIteration}};
  return flags[static_cast<int>(e.why)][e.withinIteration ? 1 : 0];
}

void writeFirstRows(SampleFiles& f, int iter, double ll, const MatrixRect<double>& ThetaF,
                    int nFixed) {
  f.write(fIteration, &iter, 1);
  f.write(fLoglik, &ll, 1);
  if (nFixed > 0) f.write(fBetaF, ThetaF.aP(), nFixed);
}

}  // namespace mcmc_output
