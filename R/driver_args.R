# Arguments of the two MCMC drivers (mcmc_cumlogit(), mcmc_poisson()): the
# codes of the library call, the table of what differs between the families,
# the checks of the run arguments, the plan of a run and its library call, and
# the helpers both wrappers share.

# ---- codes of the library call ----

# The R code works with the names; the codes go into the .C call only.
re_dist_codes <- c(none = 0L, normal = 1L, gspline = 2L)
re_mean_prior_codes <- c(fixed = 0L, normal = 1L)
re_invvar_prior_codes <- c(fixed = 0L, wishart = 1L, sduniform = 2L, gamma = 3L)

# Flags of a chunk that ended before its last iteration, its state handed back
# (src/entry/mcmc_output.h: kInterrupted, kInterruptedInIteration, kDeadline,
# kDeadlineInIteration): the user interrupted or max_time passed, after a
# completed iteration or within one.
early_ends <- c(interrupted = 90L, interrupted_within = 91L, max_time = 92L,
                max_time_within = 93L)

# ---- what differs between the families ----

# model: the entry, the file of fitted values and the flag that stores it, the
# family's own names of the two moves (the arguments' old names and the keys of
# the run record's settings, kept so that stored records continue), the sizes
# that go into the result.
driver_families <- list(
  cumlogit = list(entry = "mcmc_cumlogit", fitted_file = "probability.sim",
                  store_fitted = "store_prob",
                  moves = c(shift = "threshold_shift", scale = "interweave_sd",
                            ridge = "ridge_move", split = "split_move"),
                  info = c("C", "n", "N"), info_model = FALSE),
  poisson = list(entry = "mcmc_poisson", fitted_file = "expectcount.sim",
                 store_fitted = "store_ecount",
                 moves = c(shift = "intercept_shift", scale = "sd_move", ridge = "ridge_move",
                           split = "split_move"),
                 info = c("n", "N"), info_model = TRUE))

# The names of the moves (by role) in the list of each family's .Call entry.
call_move_names <- list(cumlogit = c(shift = "shift", scale = "interweave", ridge = "ridge",
                                     split = "split"),
                        poisson = c(shift = "shift", scale = "scale_move", ridge = "ridge",
                                    split = "split"))

# The arguments of the two moves in both families. shift_move: the intercept
# (thresholds) up and the random intercepts down by the same amount; scale_move:
# the spread of each random-effect component with the standardised effects held;
# ridge_move: the fixed effects of cluster-level columns against the normal
# random effects (src/model/ridgeShift.h), one name in both families;
# split_move: with the ridge move, the split of variance between two nested
# random intercepts (src/model/nestSplit.h).
move_arg_names <- c(shift = "shift_move", scale = "scale_move", ridge = "ridge_move",
                    split = "split_move")

# ---- checks of the arguments both wrappers take ----

# Cluster sizes and labels from ni or cluster (n observations).
driver_clusters <- function(ni, cluster, n) {
  labels <- cluster_labels(ni, if (is.null(cluster)) seq_len(n) else cluster)
  clustered <- !is.null(ni) || !is.null(cluster)
  ni <- cluster_sizes(ni, cluster, n)
  list(labels = labels, clustered = clustered, ni = ni, N = length(ni))
}

# The run arguments, checked in the order of the wrappers' arguments.
# store_fitted is the family's store_prob or store_ecount.
check_run_args <- function(model, niter, nthin, nwrite, store_fitted, store_b, write_all, prec,
                           overwrite, progress, max_size, max_time, dir, b_summary_from = 0L) {
  fam <- driver_families[[model]]
  run <- list(niter = check_count(niter, "niter"), nthin = check_nthin(nthin),
              nwrite = check_count(nwrite, "nwrite", lower = 1L),
              store_fitted = check_flag(store_fitted, fam$store_fitted),
              store_b = check_flag(store_b, "store_b"),
              write_all = check_flag(write_all, "write_all"),
              prec = check_count(prec, "prec", lower = 1L))
  if (run$prec > 17L) arg_fail("prec", "must be at most 17")
  run$overwrite <- check_flag(overwrite, "overwrite")
  run$progress <- check_flag(progress, "progress")
  check_limit_args(max_size, max_time)
  run$max_size <- max_size
  run$max_time <- max_time
  run$dir <- check_out_dir(dir)
  run$b_summary_from <- check_count(b_summary_from, "b_summary_from")
  run
}

# Threads of the likelihood passes and cluster steps of one chain (the sample
# files do not depend on them): by default the available cores, at most
# max_default_threads, and 2 under R CMD check (_R_CHECK_LIMIT_CORES_).
# The library takes them as the element "threads" of its .Call list
# (src/entry/mcmc_settings.h), at most max_threads.
max_default_threads <- 8L
max_threads <- 64L
default_sweep_threads <- function() {
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(limit) && limit != "false") return(2L)
  n <- parallel::detectCores()
  if (is.na(n) || n < 1L) return(1L)
  as.integer(min(n, max_default_threads))
}
check_threads <- function(threads) {
  if (is.null(threads)) return(default_sweep_threads())
  threads <- check_count(threads, "threads", lower = 1L)
  if (threads > max_threads)
    arg_fail("threads", sprintf("must be at most %d, not %d", max_threads, threads))
  threads
}

# The two move flags as given (named by role), each under its name or the
# family's old one: NA where neither is given, which takes the default once the
# chain is known. Attribute "arg": the name each was given under, for errors.
move_args <- function(model, shift, scale, old_shift, old_scale, ridge = NULL, split = NULL) {
  old <- driver_families[[model]]$moves
  flag_or_na <- function(x, name) if (is.null(x)) NA else as.logical(check_flag(x, name))
  one <- function(role, x, was) {
    a <- flag_or_na(x, move_arg_names[[role]])
    b <- flag_or_na(was, old[[role]])
    if (!is.na(a) && !is.na(b) && a != b)
      arg_fail(move_arg_names[[role]], sprintf(paste(
        "and its old name '%s' are both given, with different values: give one of them"),
        old[[role]]))
    if (is.na(a)) b else a
  }
  structure(c(shift = one("shift", shift, old_shift), scale = one("scale", scale, old_scale),
              ridge = flag_or_na(ridge, move_arg_names[["ridge"]]),
              split = flag_or_na(split, move_arg_names[["split"]])),
            arg = ifelse(c(shift = is.null(shift) && !is.null(old_shift),
                           scale = is.null(scale) && !is.null(old_scale), ridge = FALSE,
                           split = FALSE),
                         old, move_arg_names))
}

# The ridge move applies under normal random effects (whether it finds a
# column to move is settled by the library at set-up).
ridge_allowed <- function(moves, re_dist) {
  if (isTRUE(moves[["ridge"]]) && re_dist != "normal")
    arg_fail("ridge_move", sprintf(paste(
      "needs normal random effects (re_dist = \"normal\"), not \"%s\": leave it out or set",
      "it to FALSE"), re_dist))
  re_dist == "normal"
}

# The split move runs among the ridge move's moves of nested terms: by
# default on where the ridge move is and there are further terms (the library
# finds the nested pairs), so that the records of other runs stay as they were.
split_allowed <- function(moves, re_dist, terms) {
  !is.null(terms) && ridge_allowed(moves, re_dist) && !isFALSE(moves[["ridge"]])
}
# Once the moves are resolved (a continued chain's from its record).
check_split <- function(moves) {
  if (moves[["split"]] && !moves[["ridge"]])
    arg_fail("split_move", paste(
      "needs the ridge move (ridge_move = TRUE, normal random effects): leave it out or set it",
      "to FALSE"))
  invisible(moves)
}

# The scale move (src/model/scaleMove.h): normal random effects under a
# Wishart or uniform-SD prior of their inverse variance, G-spline ones under a
# uniform-SD or gamma prior.
scale_move_priors <- list(normal = c("wishart", "sduniform"), gspline = c("sduniform", "gamma"))
scale_prior_ok <- function(re_dist, pr) {
  re_dist %in% names(scale_move_priors) &&
    pr$types[["invvar"]] %in% scale_move_priors[[re_dist]]
}
# A scale move asked for where the random effects or their prior do not admit it.
check_scale_prior <- function(moves, re_dist, pr) {
  if (!isTRUE(moves[["scale"]]) || scale_prior_ok(re_dist, pr)) return(invisible())
  arg_fail(attr(moves, "arg")[["scale"]], sprintf(paste(
    "needs random effects with a %s prior of their inverse variance, not re_dist = \"%s\"",
    "with \"%s\": leave it out or set it to FALSE"),
    if (re_dist == "gspline") "\"sduniform\" or \"gamma\"" else "\"wishart\" or \"sduniform\"",
    re_dist, if (re_dist == "none") "none" else pr$types[["invvar"]]))
}

# The name the first move (of roles) switched on was given under.
move_given_as <- function(moves, roles = names(moves)) {
  attr(moves, "arg")[[roles[moves[roles] %in% TRUE][1L]]]
}

# Arguments under the move arguments' current names where only the family's
# old name is given (a record of an earlier version has those), so that
# resume() overrides a recorded move under either name.
current_move_args <- function(args, model) {
  old <- driver_families[[model]]$moves
  if (is.null(old)) return(args)
  renamed <- match(names(args), old)
  given <- !is.na(renamed) & !(move_arg_names[names(old)][renamed] %in% names(args))
  names(args)[given] <- move_arg_names[names(old)][renamed[given]]
  args
}

# Moves not given: a continued chain keeps the sampler its record names
# (records written before the moves existed name neither); a new chain gets
# each move where `allowed` (by role) says the design allows it.
resolve_moves <- function(model, moves, prev, dir, allowed) {
  nm <- driver_families[[model]]$moves
  default <- if (is.null(prev)) allowed else
    stats::setNames(unlist(recorded_moves(prev, dir, unname(nm), unname(move_arg_names[names(nm)]))),
                    names(nm))
  moves[is.na(moves)] <- default[names(moves)][is.na(moves)]
  moves
}

# The Newton steps of the scale move (src/model/scaleMove.h, scale_newton of
# mcmc_cumlogit()) where they apply. Not given: a continued chain keeps what
# its record names (records of the random walk, earlier ones among them, name
# none), a new chain gets them.
resolve_scale_newton <- function(x, applies, prev, dir) {
  if (is.null(x)) return(applies && (is.null(prev) || recorded_moves(prev, dir, "scale_newton")[[1L]]))
  x <- as.logical(check_flag(x, "scale_newton"))
  if (x && !applies)
    arg_fail("scale_newton", paste(
      "needs the scale move (scale_move) with normal random effects and no VRE:",
      "leave it out or set it to FALSE"))
  x
}

# ---- the run: G-spline part, plan and library call ----

# The G-spline part of a run (NULL without G-spline random effects): init the
# list of a new chain, prev the result a call continues; adjusted_names the
# columns of "betaRadj.sim".
driver_gspline <- function(re_dist, gspline, nR, N, st, init, prev, pr, re_names, clusters,
                           adjusted_names) {
  if (re_dist != "gspline") return(NULL)
  gspline_run(gspline, nR, N, st, if (is.null(prev)) init else prev, pr, re_names, clusters,
              adjusted_names)
}

# The plan of run_chain(). m: the model (re_dist, hier_center, nF, nR, N,
# clusters, fixed_names, re_names, the three priors as given, gspline);
# sizes: the family's sizes (n, N, ...); extra: entries added to the result.
driver_plan <- function(model, m, run, moves, g, fp, sizes, fitted_names, call, extra = list()) {
  fam <- driver_families[[model]]
  files <- c(run_file_set(m$nF, m$nR, m$hier_center, fam$fitted_file, run$store_fitted), g$files,
             terms_files(m$terms))
  info <- c(list(dir = run$dir), sizes[fam$info],
            list(re_dist = m$re_dist, hier_center = as.logical(m$hier_center)),
            if (fam$info_model) list(model = model), list(prior_re_invvar = m$prior_re_invvar))
  store <- stats::setNames(list(run$store_fitted, run$store_b), c(fam$store_fitted, "store_b"))
  move_names <- fam$moves[names(moves)]
  list(
    model = model, entry = fam$entry, dir = run$dir, files = files, sizes = sizes,
    fingerprints = fp,
    settings = c(run[c("nthin", "nwrite", "write_all", "prec")], store, g$settings,
                 # under the family's names, as stored records have them; absent
                 # when off, so that records of the plain sampler stay as they were
                 stats::setNames(as.list(rep(TRUE, sum(moves))), move_names[moves]),
                 newton_setting(m), b_summary_setting(run)),
    columns = c(gspline_columns(run_columns(files, m$fixed_names, m$re_names, m$clusters,
                                            fitted_names), g, m$re_names), terms_columns(m$terms)),
    row_values = c(gspline_row_values(run_row_values(files, m$nF, m$nR, m$N,
                                                     as.double(length(fitted_names))), g, m$nR),
                   terms_row_values(m$terms)),
    call = call,
    args = c(list(re_dist = m$re_dist, hier_center = as.logical(m$hier_center)),
             stats::setNames(as.list(moves), move_arg_names[names(moves)]),
             list(prior_theta = m$prior_theta, prior_re_mean = m$prior_re_mean,
                  prior_re_invvar = m$prior_re_invvar, nthin = run$nthin, nwrite = run$nwrite),
             lapply(store, as.logical),
             list(write_all = as.logical(run$write_all), prec = run$prec,
                  max_size = run$max_size, max_time = run$max_time),
             newton_setting(m), b_summary_setting(run),
             if (!is.null(g)) list(gspline = m$gspline)),
    result = function(res) {
      out <- gspline_result(chain_result(res, m$nR, m$N, m$fixed_names, m$re_names, info), res, g)
      for (e in names(extra)) out[[e]] <- extra[[e]]
      if (!is.null(m$terms)) out$terms <- terms_result(m$terms, res)
      out
    })
}

# The scale move's Newton steps in the record, only where on (as the moves).
newton_setting <- function(m) if (isTRUE(m$scale_newton)) list(scale_newton = TRUE)

# Runs the chain: `native` the library's .Call entry, head(s) the family's
# elements of its list before ThetaRE (data, design, fixed part of chunk state
# s); move_groups the groups of fixed coefficients of the stuck-chain check.
run_driver <- function(plan, native, head, m, pr, g, run, moves, st, prev, move_groups) {
  # store[3:4]: the G-spline's own flags (idle otherwise); the moves by the
  # names the family's entry takes them under
  store <- c(run$store_fitted, run$store_b, if (is.null(g)) c(0L, 0L) else g$store)
  move_list <- stats::setNames(as.list(unname(moves)), call_move_names[[plan$model]][names(moves)])
  chunk <- function(s, k) {
    ga <- if (is.null(g)) no_gspline_c_args(m$N) else gspline_c_args(g, s)
    .Call(C_morvex_set_b_summary, run$b_summary_from)
    on.exit(.Call(C_morvex_set_b_summary, 0L))
    # do.call: the entry is the family's registered symbol, passed in
    do.call(.Call, list(native, c(head(s), list(
      ThetaRE = s$ThetaRE, REdist = re_dist_codes[[m$re_dist]], hierCenter = m$hier_center,
      REMeanInvVar = s$REMeanInvVar,
      mean_ivarPrior = pr$codes, REMeanPrior = pr$mean, REInvVarPrior = pr$invvar),
      ga, list(iter = s$iter, nsimul = c(k, run$nthin, run$nwrite), store = store,
               writeAll = run$write_all, prec = run$prec), move_list,
      list(threads = as.integer(run$threads)),
      if (!is.null(m$terms)) list(terms = terms_call_args(m$terms, s)))))
  }
  state <- list(ThetaF = st$theta_fixed, ThetaRE = as.double(st$theta_re),
                REMeanInvVar = c(st$re_mean, packLT(st$re_invvar)),
                lambdaA = g$lambdaA, alloc = g$alloc, abscis = g$abscis, iter = st$iter,
                terms = terms_initial_state(m$terms))
  res <- run_chain(plan, chunk, state, run$niter, prev, run$overwrite, run$progress,
                   run$max_size, run$max_time)
  check_call_moves(res, st$iter, run$write_all, move_groups)
  res
}

# The random-effect summary among the settings and arguments of a run when it
# is on (absent when off, so that records without it stay as they were).
b_summary_setting <- function(run) {
  if (run$b_summary_from > 0L) list(b_summary_from = run$b_summary_from)
}

# The prior arrays of the library call (what the fingerprints hold).
prior_arrays <- function(pr) pr[c("codes", "mean", "invvar")]

# The moves a continued chain's record names (each FALSE when not named),
# each under its key `names` or its alias.
recorded_moves <- function(prev, dir, names, aliases = names) {
  s <- prev$settings
  if (is.null(s)) {
    rec <- tryCatch(read_run_record(dir), error = function(e) NULL)
    if (identical(rec$chain, prev$chain)) s <- rec$settings
  }
  stats::setNames(Map(function(m, a) isTRUE(s[[m]]) || isTRUE(s[[a]]), names, aliases), names)
}
# The G-spline moves are on by default for new chains where they apply (their
# calibration and the gain in ESS per second are in the tests and bench/).
gspline_moves_default <- TRUE
# Modes of the random effects' full conditionals given the fixed part, both
# models' starts: maximise l_k(b_k) - (b_k - m)'Q(b_k - m)/2 for all N
# clusters at once by Newton (or scoring) steps, capped at 1 per component
# (the likelihoods' exponentials overshoot from afar). lik(b) gives, for the
# d x N matrix b, the gradients g (d x N) of the clusters' log-likelihoods and
# their information h (N rows, the lower triangle's pairs of
# which(lower.tri(Q, TRUE), arr.ind = TRUE) as columns). Returns b.
re_newton <- function(b, m, Q, N, maxit, lik) {
  d <- nrow(Q)
  pairs <- which(lower.tri(Q, diag = TRUE), arr.ind = TRUE)
  for (it in seq_len(maxit)) {
    l <- lik(b)
    g <- l$g - Q %*% (b - m)
    h <- l$h
    step <- if (d == 1L) g / (drop(Q) + drop(h)) else vapply(seq_len(N), function(k) {
      H <- Q
      H[pairs] <- H[pairs] + h[k, ]
      H[pairs[, 2:1, drop = FALSE]] <- H[pairs]
      tryCatch(solve(H, g[, k]), error = function(e) rep(0, d))
    }, double(d))
    step <- matrix(pmax(pmin(step, 1), -1), d, N)
    b <- b + step
    if (max(abs(step)) < 1e-8) break
  }
  b
}
# The clusters' gradients and information at b for re_newton: args as
# morvex_re_mode_sums takes them, without b.
re_mode_sums <- function(args, b) {
  r <- .Call(C_morvex_re_mode_sums, c(args, list(b = b)))
  if (!is.list(r)) stop_on_flag(r, "re_mode_sums")
  r
}
# The last state of a chain from the arrays .C handed back, as an object that
# can be passed back as `init`.
chain_result <- function(res, nR, N, fixed_names, re_names, info) {
  state <- list(
    theta_fixed = stats::setNames(res$ThetaF, fixed_names),
    theta_re = matrix(res$ThetaRE, nrow = nR, ncol = N, dimnames = list(re_names, NULL)),
    re_mean = res$REMeanInvVar[seq_len(nR)],
    re_invvar = unpackLT(res$REMeanInvVar[-seq_len(nR)], nR),
    # The library hands back the last iteration plus one; keep the number of
    # the last iteration done so that a continuation numbers its rows on.
    iter = res$iter - 1L)
  structure(c(state, info), class = "morvex_mcmc")
}
cluster_sizes <- function(ni, cluster, n) {
  if (!is.null(ni)) {
    ni <- check_int(ni, "ni", min_len = 1L, lower = 1L)
    # a double sum: sizes near the largest int add up beyond it
    total <- sum(as.double(ni))
    if (total != n)
      arg_fail("ni", sprintf("must add up to the number of observations (%d), not %s", n,
                             format(total, scientific = FALSE, big.mark = "")))
    return(ni)
  }
  if (is.null(cluster)) return(rep(1L, n))
  if (length(cluster) != n) arg_fail("cluster", sprintf("must have length %d", n))
  if (anyNA(cluster)) arg_fail("cluster", "must not contain NA")
  r <- rle(as.character(cluster))
  if (anyDuplicated(r$values))
    arg_fail("cluster", "must list each cluster's observations contiguously (order the data by cluster)")
  as.integer(r$lengths)
}
# An n-row design matrix (or NULL) returned transposed: one column per observation.
design <- function(M, name, n) {
  if (is.data.frame(M)) M <- as.matrix(M)
  t(check_design(M, name, n))
}
colnames_or <- function(Mt, prefix) {
  if (!nrow(Mt)) return(rownames(Mt))
  nm <- rownames(Mt)
  if (is.null(nm)) nm <- character(nrow(Mt))
  unnamed <- is.na(nm) | !nzchar(nm)
  nm[unnamed] <- paste0(prefix, which(unnamed))
  nm
}
packLT <- function(M) {
  if (!length(M)) return(double(0))
  M[lower.tri(M, diag = TRUE)]
}
unpackLT <- function(v, d) {
  M <- matrix(0, d, d)
  if (d == 0L) return(M)
  M[lower.tri(M, diag = TRUE)] <- v
  M[upper.tri(M)] <- t(M)[upper.tri(M)]
  M
}
check_out_dir <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    arg_fail("dir", "must be a single directory path")
  check_dir_path(dir)
  if (!dir.exists(dir)) arg_fail("dir", sprintf("'%s' does not exist", dir))
  if (file.access(dir, 2L) != 0L) arg_fail("dir", sprintf("'%s' is not writable", dir))
  normalizePath(dir)
}
# `init` of the wrappers: NULL, a list of starting values or a previous result.
check_init_arg <- function(init) {
  if (inherits(init, "morvex_fit"))
    arg_fail("init", paste(
      "is a fit of morvex_clmm() or morvex_glmm(): update(fit, niter = ...) continues its",
      "chains; 'init' takes a list of starting values or the result of this function"))
  if (!is.null(init) && !is.list(init))
    arg_fail("init", sprintf(paste(
      "must be a list of starting values (theta_fixed, theta_re, re_mean, re_invvar, iter) or",
      "the result of a previous call, which continues that chain; it is %s"),
      if (is.atomic(init)) sprintf("a %s vector", typeof(init)) else sprintf("a %s", class(init)[1L])))
  invisible(init)
}
check_nthin <- function(nthin) {
  nthin <- check_count(nthin, "nthin")
  if (nthin < 1L)
    arg_fail("nthin", paste(
      "must be at least 1: it is the number of sweeps per stored iteration (1 stores every",
      "sweep, 10 every tenth)"))
  nthin
}
# The library numbers iterations with an int and hands back the last plus one.
check_iteration_range <- function(iter, niter, continued) {
  if (as.double(iter) + niter < .Machine$integer.max) return(invisible())
  arg_fail("niter", sprintf(paste(
    "= %d: the iteration counter would pass the largest integer (%d): the chain is at",
    "iteration %d%s; %s"), niter, .Machine$integer.max, iter, if (continued) "" else " (init$iter)",
    if (continued) "run fewer iterations, or continue in a new chain (init = list of its values)"
    else "run fewer iterations or start from a smaller init$iter"))
}
chain_state <- function(init, nF, nR, N, re_dist) {
  if (!is.null(init) && !is.list(init)) arg_fail("init", "must be a list or the value of a previous call")
  get <- function(name, default) if (!is.null(init[[name]])) init[[name]] else default
  th <- check_num(get("theta_fixed", rep(0, nF)), "init$theta_fixed", len = nF)
  b <- get("theta_re", matrix(0, nR, N))
  b <- check_num(as.vector(b), "init$theta_re", len = nR * N)
  mu <- check_num(get("re_mean", rep(0, nR)), "init$re_mean", len = nR)
  Q <- get("re_invvar", diag(1, nR))
  if (!is.matrix(Q) || any(dim(Q) != nR)) arg_fail("init$re_invvar", sprintf("must be a %d x %d matrix", nR, nR))
  check_num(as.vector(Q), "init$re_invvar")
  if (nR && max(abs(Q - t(Q))) > 1e-8 * max(1, abs(Q))) arg_fail("init$re_invvar", "must be symmetric")
  if (re_dist == "normal" && nR && min(eigen(Q, symmetric = TRUE, only.values = TRUE)$values) <= 0)
    arg_fail("init$re_invvar", "must be positive definite")
  iter <- check_count(get("iter", 0L), "init$iter")
  list(theta_fixed = th, theta_re = b, re_mean = mu, re_invvar = Q, iter = iter)
}
prior_theta_vector <- function(prior, nF) {
  if (!is.list(prior) || is.null(prior$mean) || is.null(prior$invvar))
    arg_fail("prior_theta", "must be a list with 'mean' and 'invvar'")
  m <- check_num(prior$mean, "prior_theta$mean", min_len = 1L)
  w <- check_num(prior$invvar, "prior_theta$invvar", min_len = 1L)
  if (any(w < 0)) arg_fail("prior_theta$invvar", "must be non-negative")
  recycle <- function(v, name) {
    if (length(v) == 1L) return(rep(v, nF))
    if (length(v) != nF) arg_fail(name, sprintf("must have length 1 or %d", nF))
    v
  }
  c(recycle(m, "prior_theta$mean"), recycle(w, "prior_theta$invvar"))
}
# Prior codes and arrays of the random-effect mean and inverse variance.
re_priors <- function(pm, pv, nR, re_dist) {
  rec <- function(v, name) {
    v <- check_num(v, name, min_len = 1L)
    if (length(v) == 1L) v <- rep(v, nR)
    if (length(v) != nR) arg_fail(name, sprintf("must have length 1 or %d", nR))
    v
  }
  type_of <- function(pr, name, types) {
    if (!is.list(pr) || is.null(pr$type)) arg_fail(name, "must be a list with a 'type'")
    check_code(pr$type, paste0(name, "$type"), types)
  }
  tm <- type_of(pm, "prior_re_mean", names(re_mean_prior_codes))
  gspline <- re_dist == "gspline"
  if (gspline) gp <- gspline_re_invvar_prior(pv, nR)
  tv <- if (gspline) gp$type else type_of(pv, "prior_re_invvar", c("fixed", "wishart", "sduniform"))
  codes <- c(re_mean_prior_codes[[tm]], re_invvar_prior_codes[[tv]])
  mean <- double(max(1L, 2L * nR))
  if (tm == "normal" && nR) {
    w <- rec(pm$invvar, "prior_re_mean$invvar")
    if (any(w < 0)) arg_fail("prior_re_mean$invvar", "must be non-negative")
    mean[seq_len(2L * nR)] <- c(rec(pm$mean, "prior_re_mean$mean"), w)
  }
  invvar <- double(max(1L, 1L + nR * (nR + 1L) / 2L, 2L * nR))
  if (gspline) {
    invvar <- gp$invvar
  } else if (tv == "wishart" && nR) {
    df <- check_num(pv$df, "prior_re_invvar$df", len = 1L)
    if (df <= nR - 1) arg_fail("prior_re_invvar$df", sprintf("must be greater than %d", nR - 1L))
    S <- pv$inv_scale
    if (is.null(S)) S <- diag(1, nR)
    if (length(S) == 1L) S <- diag(as.numeric(S), nR)
    if (!is.matrix(S) || any(dim(S) != nR)) arg_fail("prior_re_invvar$inv_scale", sprintf("must be a %d x %d matrix", nR, nR))
    check_num(as.vector(S), "prior_re_invvar$inv_scale")
    if (min(eigen(S, symmetric = TRUE, only.values = TRUE)$values) <= 0)
      arg_fail("prior_re_invvar$inv_scale", "must be positive definite")
    v <- c(df, packLT(S))
    invvar[seq_along(v)] <- v
  } else if (tv == "sduniform" && nR) {
    S <- rec(if (is.null(pv$upper)) sduniform_default$upper else pv$upper, "prior_re_invvar$upper")
    if (any(S <= 0)) arg_fail("prior_re_invvar$upper", "must be positive")
    invvar[seq_len(nR)] <- S
  }
  list(codes = codes, mean = mean, invvar = invvar, types = c(mean = tm, invvar = tv))
}
# ---- the default prior of the random-effect inverse variance ----
# Uniform standard deviations (independent random effects): the default of one
# random coefficient and of G-spline random effects, and the prior of chains
# whose record names none (every default before the Wishart one).
sduniform_default <- list(type = "sduniform", upper = 100)
# Spread of each row of a transposed design (one row per coefficient): its
# standard deviation, or the absolute value of a constant row (1 for an
# intercept); to 6 significant digits, so that the order of the rows does not
# change the prior.
design_spread <- function(Mt) {
  if (!nrow(Mt)) return(double(0))
  s <- apply(Mt, 1L, function(z) {
    s <- if (length(z) > 1L) stats::sd(z) else 0
    if (is.finite(s) && s > 0) s else abs(z[1L])
  })
  signif(s, 6L)
}
# The prior of the random-effect inverse variance of a call: the one given;
# for a continued chain the one it was started with; otherwise, for normal
# random effects of d >= 2 coefficients, a Wishart prior of a full covariance
# with d + 1 degrees of freedom (uniform marginal correlations) whose inverse
# scale puts the median of each standard deviation at 0.5 / spread (spread of
# the coefficient's covariate), and uniform standard deviations else.
resolve_re_invvar_prior <- function(prior, init, re_dist, spread) {
  if (!is.null(prior)) return(prior)
  if (inherits(init, "morvex_mcmc") && !is.null(init$chain))
    return(if (is.null(init$prior_re_invvar)) sduniform_default else init$prior_re_invvar)
  d <- length(spread)
  if (re_dist != "normal" || d < 2L) return(sduniform_default)
  list(type = "wishart", df = d + 1, inv_scale = diag(log(2) / (2 * spread^2), d))
}
