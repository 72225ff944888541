# What a formula fit holds after its chains ran: the chains' results and
# failures, the fit saved in its directory (read_fit()), the rows of the
# sample files that belong to the object, and the summaries of an
# unfinished fit.

# The chains' results into the fit. A chain without one (interrupted, not
# run, or failed) keeps the state saved in its directory, if that is its
# own, so that what ran counts; one whose worker may still run it gets none
# of the moment, and update() goes on from the state it saves last.
take_results <- function(fit, todo, res) {
  failed <- list()
  for (i in seq_along(todo)) {
    k <- todo[i]
    r <- res[[i]]
    if (inherits(r, "morvex_mcmc")) {
      fit$chains[[k]] <- r
      next
    }
    if (inherits(r, "morvex_chain_error")) failed[[as.character(k)]] <- r
    fit$chains[k] <- list(if (inherits(r, "morvex_chain_error") && !r$ended) NULL else
      own_saved_state(fit, k, fit$chains[[k]], cut = !is.null(r)))
  }
  list(fit = fit, failed = failed)
}

# The warnings about a run: chains that failed, chains left unfinished.
run_notes <- function(fit, failed, n) {
  iters <- chain_iters(fit)
  stopped <- setdiff(which(iters < fit$niter), as.integer(names(failed)))
  c(if (length(failed)) list(run_warning("morvex_chain_failed", paste(
      chain_failures(fit, failed, n), paste(
        "the fit holds what the chains completed, and update(fit) continues the failed",
        if (length(failed) == 1L) "chain" else "chains",
        "(from the state saved in its directory, if any)"), sep = "; "),
      chains = as.integer(names(failed)))),
    if (length(stopped)) list(run_warning("morvex_interrupted", sprintf(paste(
      "the fit was interrupted with its chains at iterations %s of %d: update(fit) finishes it",
      "(the files are then those of an uninterrupted run); until then its methods use the",
      "draws it completed"), paste(iters, collapse = ", "), fit$niter), iter = iters)))
}

run_warning <- function(class, message, ...) {
  structure(class = c(class, "warning", "condition"), list(message = message, call = NULL, ...))
}

# "N of M chains failed: chain k ('dir'): why; ..."
chain_failures <- function(fit, failed, n) {
  ks <- as.integer(names(failed))
  sprintf("%d of %d chains failed: %s", length(ks), n, paste(sprintf(
    "chain %d ('%s'): %s", ks, fit$dirs[ks], vapply(failed, `[[`, "", "message")), collapse = "; "))
}

# The state a chain without a result saved in its directory, when it is that
# chain's (the one `prev` holds, or a new one that replaced no other's);
# else `prev`. With `cut`, rows written after that state (by a worker that
# died in a chunk) go, so that the files end where the fit's chain does.
own_saved_state <- function(fit, k, prev, cut) {
  d <- fit$dirs[k]
  id <- saved_chain_ids(d)
  ours <- !is.na(id) && if (is.null(prev)) !identical(id, fit$replaced[k]) else identical(id, prev$chain)
  if (!ours) return(prev)
  st <- read_state(d)
  if (cut) {
    rec <- tryCatch(read_run_record(d), error = function(e) NULL)
    # The worker that held the directory has just died: give it time to go.
    if (identical(rec$chain, st$chain) && identical(rec$iter, st$iter))
      restore_recorded_sizes(d, rec, wait = 10)
  }
  st$random_seed <- NULL
  st
}

# The value of expr and the warnings it gave, held back.
collect_warnings <- function(expr) {
  held <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    held[[length(held) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = held)
}

# ---- the fit saved in its directory ----

fit_file <- "morvex-fit.rds"

# Saves the fit, then gives the warnings about its run: one turned into an
# error (options(warn = 2)) loses nothing, as each says how to restore it.
deliver_fit <- function(fit, warnings) {
  path <- file.path(fit$dir, fit_file)
  saved <- tryCatch(write_files_atomic(list(serialize(fit, NULL, xdr = TRUE)), path), error = function(e) {
    unlink(path)
    conditionMessage(e)
  })
  note <- if (identical(saved, path)) sprintf("; the fit is saved: read_fit(%s) restores it",
                                              encodeString(fit$dir, quote = "\""))
          else sprintf("; the fit could not be saved in '%s' (%s)", fit$dir, saved)
  for (w in warnings) {
    w$message <- paste0(conditionMessage(w), note)
    warning(w)
  }
  fit
}

#' Restore a formula fit from its directory
#'
#' Every run of \code{\link{morvex_clmm}} or \code{\link{morvex_glmm}}, and
#' every \code{update()} of their fits, ends by saving the fit object in its
#' directory ("morvex-fit.rds": next to the sample files of one chain, above
#' the directories "chain1", "chain2", ... of several), before any warning
#' about the run. \code{read_fit()} restores it: after such a warning turned
#' into an error (\code{options(warn = 2)}) took the object, in another
#' session, or after the directory was moved.
#'
#' @param dir the directory of the fit (\code{fit$dir}).
#' @return The fit (class \code{"morvex_fit"}) as the last call that ran its
#'   chains returned it, its chains found under \code{dir}.
#' @examples
#' d <- poisson_example[poisson_example$cluster <= 20, ]
#' out <- tempfile()
#' fit <- suppressWarnings(morvex_glmm(y ~ x1 + (1 | cluster), data = d, niter = 100,
#'                                     dir = out))
#' again <- read_fit(out)
#' all.equal(coef(again), coef(fit))
#' unlink(out, recursive = TRUE)
#' @export
read_fit <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !dir.exists(dir))
    arg_fail("dir", "must be an existing directory")
  path <- file.path(dir, fit_file)
  if (!file.exists(path))
    stop(sprintf(paste(
      "'%s' holds no saved fit (%s): give the directory of a fit of morvex_clmm() or",
      "morvex_glmm() (with several chains the one that holds 'chain1', 'chain2', ...)"),
      dir, fit_file), call. = FALSE)
  fit <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!inherits(fit, "morvex_fit") || !is.character(fit$dirs))
    stop(sprintf("'%s' in '%s' is not a fit this version can read", fit_file, dir), call. = FALSE)
  top <- normalizePath(dir)
  fit$dirs <- if (length(fit$dirs) == 1L) top else file.path(top, basename(fit$dirs))
  fit$dir <- top
  for (k in seq_along(fit$chains))
    if (!is.null(fit$chains[[k]])) fit$chains[[k]]$dir <- fit$dirs[k]
  # Fits saved before the thresholds were named by category labels.
  if (!is.null(fit$table))
    rownames(fit$table) <- relabel_re_moments(fit, coef_labels(fit, rownames(fit$table)))
  fit
}

# ---- the files a fit object owns ----

# The run record of chain k, checked to be that of the object's chain, at or
# beyond the object's iteration.
own_record <- function(fit, k) {
  d <- fit$dirs[k]
  ch <- fit$chains[[k]]
  rec <- if (file.exists(file.path(d, record_file))) tryCatch(read_run_record(d), error = function(e) NULL)
  if (is.null(rec))
    stop(sprintf(paste(
      "'%s' no longer holds the files of chain %d of this fit (removed, or moved: read_fit()",
      "restores a fit from where its directory is now)"), d, k), call. = FALSE)
  if (!identical(rec$chain, ch$chain) || rec$iter < ch$iter)
    stop(sprintf(paste(
      "'%s' no longer holds the files of chain %d of this fit: another run replaced its files",
      "(a fit with overwrite = TRUE?), so this object's draws are gone; fit again, or use the",
      "fit of that run"), d, k), call. = FALSE)
  rec
}

# Before update() moves any chain: each chain the object holds must still be
# where the object left it. A later update() of the same fit moved it on.
check_continuable <- function(fit) {
  at <- vapply(seq_along(fit$dirs), function(k) {
    ch <- fit$chains[[k]]
    if (is.null(ch)) return(NA_real_)
    rec <- own_record(fit, k)
    if (rec$iter > ch$iter) as.numeric(rec$iter) else NA_real_
  }, 0)
  at <- unique(at[!is.na(at)])
  if (length(at))
    stop(sprintf(paste(
      "this fit was superseded by a later update() (to %s %s): its chains went on from where",
      "this object left them, so it cannot continue them; continue the object that update()",
      "returned, or read_fit(%s), which restores the fit saved last"),
      if (length(at) == 1L) "iteration" else "iterations", paste(at, collapse = ", "),
      encodeString(fit$dir, quote = "\"")),
      call. = FALSE)
  invisible(fit)
}

# Rows of chain k's files that belong to the object: the files are
# append-only, so a chain continued later still begins with its rows.
own_rows <- function(fit, k) {
  ch <- fit$chains[[k]]
  if (is.null(ch)) return(0)
  own_record(fit, k)
  sum(read_samples(fit$dirs[k], "iteration")$iteration <= ch$iter)
}

# The rows each chain gives the summaries: `skip` rows of warm-up, then `n`
# draws. An unfinished fit gives what ran: each chain's draws after the
# warm-up, the second half of a chain still inside it, all cut to their
# common length (R-hat compares chains of one length), with a warning.
draw_extent <- function(fit, warn = TRUE) {
  rows <- vapply(seq_along(fit$dirs), function(k) own_rows(fit, k), 0)
  unfinished <- isTRUE(fit$interrupted)
  skip <- ifelse(unfinished & rows <= fit$warmup, rows %/% 2, fit$warmup)
  avail <- pmax(rows - skip, 0)
  n <- if (unfinished && any(avail > 0)) min(avail[avail > 0]) else avail
  ext <- data.frame(chain = seq_along(rows), rows = rows, skip = skip, n = ifelse(avail > 0, n, 0))
  if (unfinished && !any(ext$n > 0))
    stop(sprintf(paste(
      "the fit is unfinished and no chain has stored an iteration yet (chains at iterations %s",
      "of %d): update(fit) runs them"), paste(chain_iters(fit), collapse = ", "), fit$niter),
      call. = FALSE)
  if (unfinished && warn) warn_unfinished(fit, ext)
  ext
}

# The random effects of the draws of `ext` from "b.sim", chains stacked in
# order: one row per draw, columns level by level ("b.sim" order).
# `file`: "b", or "b_2", ... for a further random-effect term.
b_draws <- function(fit, ext = draw_extent(fit), file = "b") {
  used <- ext[ext$n > 0, , drop = FALSE]
  b <- lapply(seq_len(nrow(used)), function(i)
    read_samples(fit$dirs[used$chain[i]], file, skip = used$skip[i],
                 rows = used$skip[i] + used$n[i])[[file]])
  if (!all(vapply(b, NROW, 0) == used$n))
    stop(sprintf("%s.sim does not hold a row per stored iteration: fit with store_b = TRUE", file),
         call. = FALSE)
  do.call(rbind, b)
}

# Without "b.sim" of every iteration: what a method that needs the draws of
# the random effects says.
need_b_draws <- function(fit, what) {
  if (isTRUE(fit$store_b)) return(invisible())
  kept <- if (is.null(fit$args$b_summary_from))
    "it was run with store_b = FALSE, which keeps them only at checkpoints: fit again with store_b = TRUE (the default) to get them"
  else paste(
    "this fit kept only their running means and SDs (\"b_summary.sim\"; store_b = FALSE, the",
    "default for fits whose \"b.sim\" would pass 100 MB): fit again with store_b = TRUE")
  stop(sprintf("%s needs the draws of every cluster's random effects, and %s", what, kept),
       call. = FALSE)
}

# The posterior means and SDs of the random effects ("b.sim" order) from the
# chains' "b_summary.sim", pooled over the chains as over their stacked
# draws. Each chain gives the kept iterations it completed: an unfinished
# fit's are not cut to a common length, as its draws are.
b_summary <- function(fit) {
  parts <- lapply(seq_along(fit$dirs), function(k) chain_b_summary(fit, k))
  parts <- Filter(function(p) !is.null(p) && p$draws > 0, parts)
  if (!length(parts))
    stop(paste("no chain of the fit has summarised an iteration after its warm-up yet:",
               "update(fit) runs them"), call. = FALSE)
  n <- vapply(parts, `[[`, 0, "draws")
  nb <- length(parts[[1L]]$mean)
  mean <- drop(vapply(parts, `[[`, double(nb), "mean") %*% n) / sum(n)
  ss <- vapply(parts, function(p) (p$draws - 1) * p$sd^2 + p$draws * (p$mean - mean)^2, double(nb))
  list(mean = mean, sd = if (sum(n) > 1) sqrt(rowSums(matrix(ss, nb)) / (sum(n) - 1)) else rep(NA_real_, nb),
       draws = sum(n))
}

# Chain k's summary (draws, mean, sd), checked to be that of the object's
# chain at its iteration; NULL for a chain that has not started.
chain_b_summary <- function(fit, k) {
  ch <- fit$chains[[k]]
  if (is.null(ch)) return(NULL)
  own_record(fit, k)
  path <- file.path(fit$dirs[k], b_summary_file)
  if (!file.exists(path))
    stop(sprintf(paste(
      "'%s' holds no %s: the fit kept the running summary of chain %d's random effects",
      "there (it was removed?); fit again"), fit$dirs[k], b_summary_file, k), call. = FALSE)
  h <- read_b_summary_header(path)
  if (h[["through"]] != ch$iter)
    stop(sprintf(paste(
      "%s of chain %d summarises the chain up to iteration %d, this fit object is at iteration",
      "%d: a later update() moved the chain on; use the fit it returned (read_fit(%s))"),
      b_summary_file, k, h[["through"]], ch$iter, encodeString(fit$dir, quote = "\"")),
      call. = FALSE)
  d <- h[["effects"]]
  v <- if (h[["draws"]] > 0) scan(path, what = double(), skip = 1L, quiet = TRUE) else double(0)
  m <- matrix(v, nrow = 2L * d)
  list(draws = as.double(h[["draws"]]), mean = as.vector(m[seq_len(d), ]),
       sd = as.vector(m[d + seq_len(d), ]))
}

# The numbers of the header row: from, through, draws, clusters, effects.
read_b_summary_header <- function(path) {
  line <- readLines(path, n = 1L, warn = FALSE)
  kv <- regmatches(line, gregexpr("[a-z]+=[0-9]+", line))[[1L]]
  h <- stats::setNames(as.double(sub(".*=", "", kv)), sub("=.*", "", kv))
  keys <- c("from", "through", "draws", "clusters", "effects")
  if (!all(keys %in% names(h)))
    stop(sprintf("'%s' does not begin with the header of a random-effect summary", path),
         call. = FALSE)
  h[keys]
}

warn_unfinished <- function(fit, ext) {
  warning(run_warning("morvex_unfinished", paste(c(sprintf(paste(
    "the fit is unfinished, with its chains at iterations %s of %d (update(fit) finishes it):",
    "the results use the draws it completed"), paste(chain_iters(fit), collapse = ", "),
    fit$niter), unfinished_notes(fit, ext)), collapse = "; "), extent = ext))
}

# What an unfinished fit's results leave out, for its warning and header.
unfinished_notes <- function(fit, ext) {
  about <- function(ks, one, many) if (length(ks) == 1L) sprintf("chain %d %s", ks, one) else
    if (length(ks)) sprintf("chains %s %s", paste(ks, collapse = ", "), many)
  used <- ext$n > 0
  c(about(ext$chain[used & ext$rows <= fit$warmup],
          sprintf("is still inside its warm-up of %d iterations and gives the second half of its iterations", fit$warmup),
          sprintf("are still inside their warm-up of %d iterations and give the second half of their iterations", fit$warmup)),
    about(ext$chain[!used], "has no draws yet", "have no draws yet"),
    if (any(used & ext$rows - ext$skip > ext$n))
      sprintf("the chains are cut to their common length of %d draws", max(ext$n)))
}

# The summaries of an unfinished fit from the draws it completed; none when
# they cannot be made (no chain stored an iteration yet): the methods then
# say why.
unfinished_summaries <- function(fit) {
  fit$table <- fit$acceptance <- fit$extent <- NULL
  made <- tryCatch({
    ext <- draw_extent(fit, warn = FALSE)
    list(table = draws_summary(fit_draws(fit, ext)), acceptance = unfinished_acceptance(fit, ext),
         extent = ext)
  }, error = function(e) NULL)
  fit[names(made)] <- made
  fit
}

# Acceptance rates of the chains that stored iterations, numbered as in the fit.
unfinished_acceptance <- function(fit, ext) {
  ks <- ext$chain[ext$rows > 0]
  part <- fit
  part$dirs <- fit$dirs[ks]
  part$chains <- fit$chains[ks]
  acc <- acceptance_rates(part)
  acc$chain <- ks[acc$chain]
  acc
}
