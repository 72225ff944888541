/*
 * Turns the callers' positional arrays into run settings, checks them, and keeps a run's sample
 * files and running random-effect summary consistent with the chain's iteration counter. Rows go
 * out through SampleFiles, which counts bytes as pending until an iteration is complete, then
 * either commits them or cuts the files back. BSummary reads its state once at construction, takes
 * draws through add() and replaces its file in write(). The summary's first iteration reaches a
 * run through a namespace-level setting, so it must be set before runSettings() copies it.
 */
#include "entry/mcmc_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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
// Keeps its value between runs until setBSummaryFrom() changes it; each run works on the copy in
// its RunSettings.
int bSummaryFromSetting = 0;

const char* const kSummaryName = "/b_summary.sim";
// Serves as both the snprintf format in write() and the sscanf format in read(), so any change to
// it makes summaries already on disk unreadable.
const char* const kSummaryHeader =
    "# morvex b_summary from=%d through=%d draws=%d clusters=%d effects=%d";
const int kExactDigits = 17;  // the sample files' prec at which every double reads back as itself
}  // namespace

void setBSummaryFrom(int from) { bSummaryFromSetting = from; }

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
  r.bSummaryFrom = bSummaryFromSetting;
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
  argCheck::atLeast(e, "the first iteration of the random-effect summary", r.bSummaryFrom, 0,
                    "b_summary_from");
  // The 1LL makes the sum a long long before it can overflow: iter 2147483000 with niter 1000
  // gives 2147484001, which is then refused as too large for an int.
  argCheck::fitsInt(e, "the counter after the run, iter + niter + 1", iter + 1LL + r.niter,
                    "iter, nsimul[1]");
}

void checkREdist(int REdist, const char* module) {
  const argCheck::Entry e = argCheck::Entry::file(module);
  argCheck::require(e, REdist >= 0 && REdist <= 2, "Unknown REdist argument", nullptr);
}

// The messages number the array from 1, as R does, while the code indexes from 0. Without
// random-effect coefficients the array is not read at all.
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

// The vectors after _file take their size from it, so _file must stay declared before them. Each
// group owns nSimFiles consecutive slots, the layout slot() computes.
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
  // Group 1 of "/b.sim" (6 characters) inserts "_2" at position 2, giving "/b_2.sim".
  if (group > 0) name.insert(name.size() - 4, "_" + std::to_string(group + 1));  // before ".sim"
  const int k = slot(f, group);
  _path[k] = In_Output::samplePath(_dir, name.c_str());
  In_Output::openFile(_file[k], _path[k], 'a');
  struct stat st;
  // Taken after opening for append, so the length includes rows of earlier calls, which a cut must
  // preserve.
  _committed[k] = stat(_path[k].c_str(), &st) == 0 && S_ISREG(st.st_mode)
                      ? static_cast<long long>(st.st_size)
                      : -1;
  _pending[k] = 0;
}

// Adds up counted bytes instead of asking the file system, because rows may still sit in the
// stream buffers when an iteration completes.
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
  // An empty path marks a slot that was never opened. A failed truncation only warns, since the
  // error that led here is still on its way to the caller.
  for (size_t f = 0; f < _file.size(); f++) {
    if (!_path[f].empty() && _committed[f] >= 0 &&
        truncate(_path[f].c_str(), static_cast<off_t>(_committed[f])) != 0)
      Host::printErr("WARNING: the rows of the failed iteration could not be removed from %s\n",
                     _path[f].c_str());
    _pending[f] = 0;
  }
}

// Slots left closed here turn write() into a no-op, so a driver can write a row without repeating
// these conditions.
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

BSummary::BSummary(const std::string& dir, int from, int N, int d, int iter,
                   const char* module)
    : _path(In_Output::samplePath(dir, kSummaryName)), _from(from), _N(N), _d(d),
      _mean(static_cast<size_t>(N) * d, 0.0), _sd(_mean.size(), 0.0) {
  // With from = 101, a chain at counter 100 may start without a file, but at 101 one draw would
  // already be lost, so the file is required.
  std::ifstream in(_path);
  if (in.is_open())
    read(in, iter, module);
  else if (iter >= from)
    errorRFilef(module, 99, "%s is missing: the chain is at iteration %d, past the first "
                "iteration of its random-effect summary (%d)", _path.c_str(), iter, from);
}

void BSummary::read(std::ifstream& in, int iter, const char* module) {
  std::string header;
  std::getline(in, header);
  int from, through, draws, N, d;
  if (std::sscanf(header.c_str(), kSummaryHeader, &from, &through, &draws, &N, &d) != 5)
    errorRFilef(module, 99, "%s does not begin with a summary header", _path.c_str());
  if (from != _from || N != _N || d != _d)
    errorRFilef(module, 99, "%s summarises %d clusters x %d effects from iteration %d, this "
                "run %d x %d from iteration %d", _path.c_str(), N, d, from, _N, _d, _from);
  // A summary ahead of the chain would count draws twice and one behind it would skip some, so
  // only an exact match can be continued.
  if (through != iter)
    errorRFilef(module, 99, "%s summarises the chain up to iteration %d, but it is at iteration "
                "%d (a run killed after writing it?): the summary cannot follow this state",
                _path.c_str(), through, iter);
  _draws = draws;
  if (draws == 0) return;
  for (int k = 0; k < _N; k++) {
    double* m = _mean.data() + static_cast<size_t>(k) * _d;
    double* sd = _sd.data() + static_cast<size_t>(k) * _d;
    // With _d = 2, values 0 and 1 of the row go to the means and values 2 and 3 to the standard
    // deviations.
    for (int j = 0; j < 2 * _d; j++)
      if (In_Output::readValue(in, j < _d ? m[j] : sd[j - _d]) != In_Output::Read::ok)
        errorRFilef(module, 99, "%s: row %d of the clusters is incomplete or not numbers",
                    _path.c_str(), k + 1);
    In_Output::discardRow(in);
  }
}

void BSummary::add(int iter, const double* b) {
  if (iter < _from) return;
  const double n = ++_draws;
  for (size_t i = 0; i < _mean.size(); i++) {
    const double delta = b[i] - _mean[i];
    _mean[i] += delta / n;
    // Recovers the previous sum of squares from the stored SD, whose divisor was n - 2, then adds
    // the new draw's share using the mean before and after its update. Draws 1, 3, 5 give ss = 0,
    // 2, 8 and SD = 0, 1.414, 2.
    const double ss = _sd[i] * _sd[i] * (n - 2) + delta * (b[i] - _mean[i]);
    _sd[i] = n > 1 && ss > 0 ? std::sqrt(ss / (n - 1)) : 0.0;
  }
}

void BSummary::write(int through) const {
  const std::string tmp = _path + ".tmp";
  std::ofstream out;
  In_Output::openFile(out, tmp, 'o');
  char header[256];
  std::snprintf(header, sizeof header, kSummaryHeader, _from, through, _draws, _N, _d);
  std::string buf(header);
  buf += '\n';
  // in blocks: a flush per row would cost a system call per cluster
  const size_t block = 1 << 20;
  // With no draws only the header is written, matching the early return in read().
  for (int k = 0; k < _N && _draws > 0; k++) {
    const size_t at = static_cast<size_t>(k) * _d;
    In_Output::appendValues(buf, _mean.data() + at, _d, kExactDigits, kFieldWidth);
    In_Output::appendValues(buf, _sd.data() + at, _d, kExactDigits, kFieldWidth);
    buf += '\n';
    if (buf.size() < block && k + 1 < _N) continue;
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  }
  // Holds something only when the loop wrote no rows, as the last row always empties the buffer.
  if (!buf.empty()) out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.close();
  // The summary before stays as ".prev", a second name of the same file (so
  // that a current one is always there): R goes back to it with the other
  // files when the state after this call is never saved.
  const std::string prev = _path + ".prev";
  // link() refuses an existing target, so the old ".prev" has to go first.
  std::remove(prev.c_str());
  // The conditions run in order: the temporary must have been written and closed without error,
  // then the current file gets its second name, then the rename replaces it. ENOENT is accepted
  // because the first write has no predecessor. A failure at any step leaves the current summary
  // in place.
  if (out.fail() || (link(_path.c_str(), prev.c_str()) != 0 && errno != ENOENT) ||
      std::rename(tmp.c_str(), _path.c_str()) != 0) {
    std::remove(tmp.c_str());
    errorRf(99, "C++ Error: Could not write %s. ", _path.c_str());
  }
}

void printProgress(int* flag, int* backs, const int* iter, const int* nwrite,
                   const int* lastIter) {
  // The period is tested before it is used as a divisor. The flag is set even when progress
  // printing is off, because iterate() uses it as the checkpoint signal and clears it after
  // storing.
  if (*nwrite < 1 || (*iter % *nwrite != 0 && *iter != *lastIter)) return;
  *flag = 1;
  if (!Host::progressOn()) return;
  char text[64];
  int len = 0;
  // Going from 99 to 100 emits two backspaces and then three digits; the cap of 16 leaves room in
  // text for any int.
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
  // The row index is the numeric value of Host::Stop, so the table must follow that enum's order.
  return flags[static_cast<int>(e.why)][e.withinIteration ? 1 : 0];
}

// Belongs inside the rows() given to storeIteration(), so that these bytes are committed or cut
// together with the iteration's other rows.
void writeFirstRows(SampleFiles& f, int iter, double ll, const MatrixRect<double>& ThetaF,
                    int nFixed) {
  f.write(fIteration, &iter, 1);
  f.write(fLoglik, &ll, 1);
  if (nFixed > 0) f.write(fBetaF, ThetaF.aP(), nFixed);
}

}  // namespace mcmc_output
