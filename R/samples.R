#' Read the sample files of a run
#'
#' Reads the sample files ("*.sim") of an output directory of
#' \code{\link{mcmc_cumlogit}} or \code{\link{mcmc_poisson}} into numeric
#' matrices, one row per stored iteration and one named column per value.
#'
#' \strong{Columns.} When the directory holds the run record the wrappers write
#' ("morvex-run.rds", a list whose element \code{columns} maps a file name such
#' as \code{"betaF"} to its column names), those names are used wherever their
#' number matches the file's. Otherwise: \code{"iteration"}, \code{"loglik"};
#' "varR.sim" as the elements of the variance matrix, then of the inverse
#' variance matrix, of the packed lower triangle column by column
#' (\code{"var[1,1]"}, \code{"var[2,1]"}, ..., \code{"invvar[1,1]"}, ...);
#' every other file \code{"<name>1"}, \code{"<name>2"}, ... (\code{"betaF1"},
#' \code{"b1"}, ...).
#'
#' \strong{Rows.} All files read together must hold the same number of rows:
#' the k-th row of each belongs to the k-th stored iteration. Files that
#' disagree (a run whose last write was cut short, say) give an error naming
#' every file's row count; select files that agree through \code{files}. The
#' one exception is "b.sim", which holds a row per stored iteration only with
#' \code{store_b = TRUE} and otherwise the checkpoint rows alone: when it holds
#' fewer rows than the other files it is read whole, without \code{skip} and
#' \code{thin}. Empty files (those a run never writes, such as "varR.sim" and
#' "b.sim" without normal random effects) are not compared.
#'
#' \strong{Format.} Rows are lines of numbers separated by any whitespace; the
#' last line needs no line feed and CRLF line ends are fine. Every row of a
#' file must hold the same number of values and every value must be a decimal
#' number (also \code{inf}, \code{-inf}, \code{nan} as C prints them). Anything
#' else (a cut row, an empty line, a word, binary bytes) is an error naming
#' the file and its first offending row; nothing is recycled or guessed. The
#' library writes every value of at least about \eqn{3.4 \times 10^{38}}{3.4e38}
#' (\code{+Inf} included) as \code{1e50}: it is read as the number
#' \code{1e50}, so treat 1e50 as "infinite or beyond single precision". A
#' number beyond the range of doubles (such as \code{1e400}) is read as
#' \code{Inf}, as R's own readers do. An empty file gives a matrix with no
#' rows, with its columns when they are known (from the run record, or for
#' "iteration.sim" and "loglik.sim"). Every value is the double nearest to its
#' text (R's own parser is at times one unit in the last place off).
#'
#' @param dir the output directory of a run.
#' @param files names of the files to read, without ".sim" (\code{"betaF"},
#'   \code{"varR"}, ...); by default every sample file in \code{dir}.
#' @param skip number of stored rows to drop at the start (burn-in).
#' @param thin keep every \code{thin}-th row after the first \code{skip}.
#' @param rows read the files as if they ended after their first \code{rows}
#'   rows (\code{skip} and \code{thin} then apply to those), as they were when
#'   the run had stored that many; \code{NULL} for every row. A file holding
#'   checkpoint rows only (see "Rows") is read whole.
#' @param as_mcmc return \code{coda::mcmc} objects instead of matrices. Their
#'   \code{start} and \code{thin} come from the iteration numbers of
#'   "iteration.sim" when the directory holds it and they are evenly spaced.
#' @param threads the most threads a large file is read with; by default half
#'   of the processor's, at most 8. Files under 1 MB are read by one thread.
#' @return A named list of matrices (or \code{mcmc} objects), one per file,
#'   named after the files (\code{"iteration"}, \code{"loglik"},
#'   \code{"betaF"}, \code{"varR"}, ...).
#' @examples
#' d <- cumlogit_example[cumlogit_example$cluster <= 40, ]
#' out <- tempfile(); dir.create(out)
#' fit <- mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2),
#'                      V = matrix(1, nrow(d), 1), XRE = matrix(1, nrow(d), 1),
#'                      re_dist = "normal", niter = 100, nwrite = 100, dir = out)
#' s <- read_samples(out, c("betaF", "varR"), skip = 50, thin = 2)
#' colMeans(s$betaF)
#' unlink(out, recursive = TRUE)
#' @export
read_samples <- function(dir, files = NULL, skip = 0L, thin = 1L, as_mcmc = FALSE,
                         threads = NULL, rows = NULL) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    arg_fail("dir", "must be a single directory path")
  if (!dir.exists(dir)) arg_fail("dir", sprintf("'%s' is not an existing directory", dir))
  dir <- enc2native(path.expand(dir))
  files <- sample_stems(files, dir)
  skip <- check_count(skip, "skip")
  thin <- check_count(thin, "thin", lower = 1L)
  if (!is.null(rows)) {
    rows <- check_num(rows, "rows", len = 1L)
    if (rows < 0 || rows != round(rows))
      arg_fail("rows", "must be a whole number >= 0, or NULL for every row")
  }
  as_mcmc <- check_flag(as_mcmc, "as_mcmc")
  threads <- if (is.null(threads)) default_threads() else check_count(threads, "threads", lower = 1L)
  if (as_mcmc && !requireNamespace("coda", quietly = TRUE))
    stop("package 'coda' is needed for as_mcmc = TRUE", call. = FALSE)

  paths <- file.path(dir, sprintf("%s.sim", files))
  shapes <- lapply(paths, sample_file_shape, threads = threads)
  if (!is.null(rows)) shapes <- lapply(shapes, function(s) c(min(s[1], rows), s[2]))
  whole <- checkpoint_only(files, vapply(shapes, `[`, 0, 1L))
  columns <- recorded_columns(dir)
  out <- lapply(seq_along(files), function(i) {
    m <- read_sample_file(paths[i], if (whole[i]) 0L else skip, if (whole[i]) 1L else thin, threads)
    # Rows after the first `rows` (those of a later continuation) go.
    if (!is.null(rows) && !whole[i]) m <- m[seq_len(kept_rows(shapes[[i]][1], skip, thin)), , drop = FALSE]
    if (shapes[[i]][1] == 0) m <- matrix(numeric(0), 0L, length(known_columns(files[i], columns)))
    colnames(m) <- sample_colnames(files[i], ncol(m), columns)
    m
  })
  names(out) <- files
  if (as_mcmc) {
    counts <- vapply(shapes, `[`, 0, 1L)
    matched <- !whole & counts > 0
    numbering <- if (any(matched))
      mcmc_numbering(dir, out, counts[matched][1], skip, thin, threads, rows)
    out[] <- lapply(seq_along(out), function(i)
      if (!matched[i] || is.null(numbering)) coda::mcmc(out[[i]])
      else coda::mcmc(out[[i]], start = numbering$start, thin = numbering$thin))
  }
  out
}

# Rows kept from the first `rows` after dropping `skip` and keeping every
# `thin`-th (the library's rule).
kept_rows <- function(rows, skip, thin) if (rows <= skip) 0 else (rows - skip - 1) %/% thin + 1

# 0 lets the library take half of the processor's threads (at most 8); under
# R CMD check's core limit two.
default_threads <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(limit) && !identical(tolower(limit), "false")) 2L else 0L
}

# The library's files in the order a run writes them; other files follow by name.
sample_file_order <- c("iteration", "loglik", "betaF", "betaR", "varR", "b", "probability",
                       "expectcount", "logweight", "weight", "knotInd", "alloc", "lambda",
                       "gmoment", "betaRadj", "varRadj")

sample_stems <- function(files, dir) {
  found <- list.files(dir, pattern = "\\.sim$")
  found <- found[!dir.exists(file.path(dir, found))]
  avail <- sub("\\.sim$", "", found)
  avail <- c(intersect(sample_file_order, avail), sort(setdiff(avail, sample_file_order)))
  # Rows of the bivariate G-spline's weights and component indices have one
  # value per effective component, a number that changes from row to row:
  # they are not read as matrices.
  if (is.null(files)) return(setdiff(avail, c("weight", "knotInd")))
  if (!is.character(files) || !length(files) || anyNA(files))
    arg_fail("files", "must name sample files, e.g. c(\"betaF\", \"varR\")")
  files <- sub("\\.sim$", "", files)
  if (anyDuplicated(files)) arg_fail("files", "names a file twice")
  missing <- setdiff(files, avail)
  if (length(missing))
    arg_fail("files", paste("not found in 'dir':", paste0(missing, ".sim", collapse = ", ")))
  files
}

# Which files are read whole: "b.sim" when it holds only checkpoint rows.
# Empty files (a run that never writes them) are not compared; any other
# disagreement in row counts is refused.
checkpoint_only <- function(files, rows) {
  # b, the G-spline allocations and the bivariate log-weights may be written
  # at checkpoints only
  sparse <- files %in% c("b", "alloc", "logweight") | grepl("^b_[0-9]+$", files)
  others <- rows[!sparse & rows > 0]
  whole <- sparse & length(others) > 0 & rows < if (length(others)) others[1] else 0
  others <- rows[!whole & rows > 0]
  same <- !length(others) || all(others == others[1])
  if (!same)
    stop(sprintf(paste("the sample files hold different numbers of rows (a write cut short?): %s;",
                       "read files whose row counts agree through 'files'"),
                 paste(sprintf("%s.sim %.0f", files, rows), collapse = ", ")), call. = FALSE)
  whole
}

# Every reader of sample files refuses what is not a regular file (a device
# such as /dev/zero, a pipe) as read_samples() does: it would read without end.
check_sample_file <- function(path, reader) {
  res <- .C(C_check_sample_file, path.expand(path), reader, err = 0L)
  stop_on_flag(res$err, reader)
}

sample_file_shape <- function(path, threads) {
  res <- .C(C_sample_file_shape, path, shape = double(2), threads, err = 0L)
  stop_on_flag(res$err, "read_samples")
  res$shape
}

# The file is read where the matrix is allocated: no copy of the values.
read_sample_file <- function(path, skip, thin, threads) {
  x <- .Call(C_morvex_read_sample_file, path, skip, thin, threads)
  if (is.integer(x)) stop_on_flag(x, "read_samples")
  x
}

# Column names of the run record, or NULL when the directory has none.
recorded_columns <- function(dir) {
  path <- file.path(dir, "morvex-run.rds")
  if (!file.exists(path)) return(NULL)
  rec <- tryCatch(readRDS(path), error = function(e) {
    warning(sprintf("the run record %s could not be read (%s): default column names are used",
                    path, conditionMessage(e)), call. = FALSE)
    NULL
  })
  if (is.list(rec) && is.list(rec$columns)) rec$columns else NULL
}

known_columns <- function(stem, columns) {
  nm <- columns[[stem]]
  if (is.character(nm) && !anyNA(nm)) return(nm)
  if (stem %in% c("iteration", "loglik")) return(stem)
  character(0)
}

sample_colnames <- function(stem, k, columns) {
  nm <- known_columns(stem, columns)
  if (length(nm) == k) return(nm)
  if (stem == "varR") {
    d <- round((sqrt(1 + 4 * k) - 1) / 2)
    if (d >= 1 && d * (d + 1) == k) {
      ij <- which(lower.tri(diag(d), diag = TRUE), arr.ind = TRUE)
      el <- sprintf("[%d,%d]", ij[, 1], ij[, 2])
      return(c(paste0("var", el), paste0("invvar", el)))
    }
  }
  paste0(stem, seq_len(k))
}

# start and thin of the mcmc objects from the iteration numbers of the rows
# kept, or NULL when "iteration.sim" is not there, does not match the files
# (`rows` rows each, of the first `limit`) or its numbers are not evenly spaced.
mcmc_numbering <- function(dir, out, rows, skip, thin, threads, limit = NULL) {
  it <- out[["iteration"]]
  if (is.null(it)) {
    path <- file.path(dir, "iteration.sim")
    if (!file.exists(path) || min(sample_file_shape(path, threads)[1], limit) != rows) return(NULL)
    it <- read_sample_file(path, skip, thin, threads)[seq_len(kept_rows(rows, skip, thin))]
  }
  it <- as.vector(it)
  if (!length(it)) return(NULL)
  step <- if (length(it) > 1L) unique(diff(it)) else 1
  if (length(step) != 1L || step < 1 || any(it != round(it))) {
    warning("the iteration numbers are not evenly spaced: the mcmc objects number their rows 1, 2, ...",
            call. = FALSE)
    return(NULL)
  }
  list(start = it[1], thin = step)
}
