# Move rates in one pass over the draws: the same numbers as taking each
# group's columns apart.
test_that("group move rates agree with the rate of each group's columns taken alone", {
  one_group <- function(M) {
    if (nrow(M) < 2L) return(NA_real_)
    mean(rowSums(M[-1L, , drop = FALSE] != M[-nrow(M), , drop = FALSE]) > 0)
  }
  set.seed(3)
  M <- matrix(sample(c(0, 1, 2), 240, TRUE, prob = c(0.85, 0.1, 0.05)), 24)
  M[, 4] <- 7                       # a column that never moves
  M[5, 9] <- NA                     # a missing value spoils its group only
  groups <- c("b", "a", "b", "c", "a", "d", "d", "b", "e", "e")
  got <- morvex:::group_move_rates(M, groups)
  expect_identical(got$block, c("b", "a", "c", "d", "e"))
  expect_identical(got$rate, vapply(got$block, function(g) one_group(M[, groups == g, drop = FALSE]),
                                    0, USE.NAMES = FALSE))
  expect_identical(got$rate[3], 0)
  expect_true(is.na(got$rate[5]))
  expect_identical(morvex:::group_move_rates(M[1, , drop = FALSE], groups)$rate, rep(NA_real_, 5))
})
