# Conformal prediction intervals in percent: relative scores from held-out
# or out-of-fold predictions, their order statistics and the intervals.

#' Prediction intervals with a coverage guarantee
#'
#' `predict(fit, newdata, interval = "prediction", level = 0.9)` gives,
#' for each new row, the prediction `fit` and an interval `[lwr, upr]`
#' that holds the new row's target with probability at least `level`,
#' whatever the model and however well it fits, under the assumption
#' below. The intervals are conformal (Vovk et al., 2005; Lei et al.,
#' 2018; Barber et al., 2021), built on the error in percent of the
#' prediction, so their width is a share of the prediction like the tube:
#' "7 600 dollars, 90 % sure within 6 950 to 8 300" is the interval
#' \eqn{f(x) (1 - 0.086, 1 + 0.092)}.
#'
#' @section Scores:
#' A calibration row \eqn{(x_i, y_i)} that the model predicting it did not
#' see gives the signed relative score
#' \eqn{s_i = (y_i - \hat f(x_i)) / \hat f(x_i)}; a row predicted at or
#' below 0 gets the worst score (\eqn{\pm\infty}). With `symmetric = TRUE`
#' the interval is \eqn{\hat f(x) (1 \pm q)} with \eqn{q} from the absolute
#' scores \eqn{|s_i|} at \eqn{\alpha = 1 - } `level`. With `symmetric =
#' FALSE` (the default) the two ends come from the signed scores, each at
#' \eqn{\alpha / 2}: \eqn{\hat f(x) (1 + q_{lo}, 1 + q_{hi})}, which is
#' narrower when the errors are skewed (prices are more often far above a
#' prediction, in percent, than far below it).
#'
#' Order statistics, for n scores and a tail \eqn{a} (\eqn{\alpha} or
#' \eqn{\alpha / 2}): the upper end takes the
#' \eqn{\lceil (1 - a)(n + 1) \rceil}-th smallest score, the lower end the
#' \eqn{\lfloor a (n + 1) \rfloor}-th smallest (for the symmetric interval,
#' the lower end is \eqn{1 - q} with the same \eqn{q} as the upper end).
#' When \eqn{\lceil (1 - a)(n + 1) \rceil > n}, that is with fewer than
#' \eqn{1/a - 1} scores, no finite end has the guarantee: the interval is
#' infinite at that end (`upr = Inf`, or `lwr = 0`, since targets are
#' positive) and a warning of class `kandu_warning_interval_infinite` says
#' how many scores the level needs. Lower ends below 0 are reported as 0.
#' A new row predicted at or below 0 gets `[0, Inf)` and a warning of class
#' `kandu_warning_interval_nonpositive`; with CV+ that is a row where any of
#' the models whose candidate ends make the interval (the fold models)
#' predicts at or below 0, whatever `fit`, the fit on all rows, predicts.
#'
#' @section Where the scores come from:
#' \describe{
#'   \item{Split conformal: [kandu_calibrate()]}{rows that the fit did not
#'     see (a calibration set) are predicted by the fit itself; their
#'     scores give the interval. The guarantee is exact: if the calibration
#'     rows and the new row are exchangeable (for example, drawn
#'     independently from one distribution) and the fit does not depend on
#'     them, then \eqn{P(y \in [lwr, upr]) \ge} `level`, and for the
#'     symmetric interval with continuous scores also \eqn{<} `level`
#'     \eqn{+ 1/(n+1)}. Works for [kandu()], [kandu_fit_kernel()],
#'     [kandu_tune()] (the refit predicts; for an average of grid points,
#'     the average of the members' refits) and [kandu_divide()] fits.}
#'   \item{CV+: `kandu_control(calibration = "cv")`}{[kandu()] refits the
#'     model on the rows outside each of `calibration_folds` folds (5 by
#'     default; the folds are a fixed pseudo-random split of the rows,
#'     drawn from a seed of their own, so they do not depend on the data
#'     and the caller's random numbers are left alone) and keeps each
#'     fold's fit (the fit grows by their support vectors). Row i's score comes
#'     from the fit that did not see it, \eqn{\hat f_{-k(i)}}. Every
#'     training row calibrates and none is set aside. With few rows the
#'     interval at a new row x collects the n candidate ends
#'     \eqn{\hat f_{-k(i)}(x) (1 + s_i)} (or \eqn{1 \pm |s_i|}) and takes
#'     their order statistics as above (Barber et al., 2021, K-fold CV+;
#'     the pooled merge). Its guarantee (exchangeable training and new rows,
#'     folds of equal size m = n / K drawn independently of the data, a
#'     fitting procedure that treats its rows symmetrically) is weaker in
#'     theory: \eqn{P(y \in [lwr, upr]) \ge 1 - 2\alpha - \min(2(1 -
#'     1/K)/(m + 1), (1 - K/n)/(K + 1))} for the symmetric interval; in
#'     practice coverage is at or above `level`, by up to 3 or 4 points
#'     where the fold models disagree. With enough rows per fold the
#'     interval is the median of the folds' own split intervals instead,
#'     whose guarantee is \eqn{1 - 5\alpha/3} for 5 folds and whose coverage
#'     is nearer the level (section "Merging the folds"). The fold fits use the same arguments as the fit (`"auto"`
#'     values are resolved on each fold's rows, as kandu() would) and start
#'     from the fit's own solution restricted to the fold's rows and
#'     rebalanced onto the fold's dual constraint, which saves passes; a
#'     warm start changes a fit only within the solver's tolerance. The
#'     point prediction `fit` is the fit on all rows; the interval does not
#'     use it, so on rare rows it may lie outside its interval.}
#'   \item{[kandu_tune()]}{CV+ from the search itself, at no extra fit: the
#'     fits of the chosen grid point on the folds of the first repeat are
#'     kept with their out-of-fold predictions (`$conformal`), and the
#'     interval is built from them as above; `fit` is the refit's
#'     prediction. With a list of `folds` that leaves rows out of every
#'     fold, those rows (seen by every fold fit) give no score, and the
#'     rows of the folds calibrate alone. The chosen point depends on all the rows, which the
#'     guarantee does not allow for; the effect is that of choosing among
#'     the grid's few dozen points.}
#'   \item{[kandu_divide()], `mode = "local"`}{with
#'     `kandu_control(calibration = "cv")` each part runs CV+ on its own
#'     rows (calibration within parts), and a new row gets the interval of
#'     the part it is routed to: the guarantee then holds for the rows of
#'     each part (given the partition). After [kandu_calibrate()],
#'     `predict(..., scope = "part")` (the default) takes the quantiles over
#'     the calibration rows routed to the new row's part, `scope =
#'     "global"` over all calibration rows; both are split conformal with
#'     the exact guarantee, the first for each part, the second over all
#'     rows. CV+ within parts has no global form (`scope = "global"`
#'     needs [kandu_calibrate()]). A part with too few scores for the
#'     level (with `scope = "part"`, a part that no calibration row is
#'     routed to) gives the new rows routed to it `[0, Inf)`; the warning
#'     (class `kandu_warning_interval_infinite`, its `parts` the part
#'     numbers) names those parts with their rows and scores. With `mode = "exact"` the result is a
#'     [kandu()] fit and is calibrated as one.}
#' }
#' A split calibration from [kandu_calibrate()] replaces the CV+ one.
#'
#' @section Adaptive scores:
#' A relative score treats every row alike: the interval is the same share
#' of the prediction wherever x is, though the model may be much more
#' accurate in some regions than in others. So CV+ divides each score by a
#' difficulty \eqn{d(x) > 0} of its row, and the intervals are narrow where
#' the model is accurate and wide where it is not. This is the default
#' (`kandu_control(calibration_scores = "auto")`) whenever there are at
#' least 3 folds and at least 20 rows outside every pair of folds;
#' `calibration_scores = "relative"` keeps the relative scores above, and
#' `"adaptive"` insists on adaptive ones (when they cannot be built: an
#' error in [kandu()], and in [kandu_tune()] a warning of class
#' `kandu_warning_interval_scores` and the relative scores).
#' The scores are
#' \deqn{s_i = \frac{y_i - g_{k(i)}(x_i)}{g_{k(i)}(x_i)\, d_{k(i)}(x_i)},}{s_i =
#' (y_i - g_k(i)(x_i)) / (g_k(i)(x_i) d_k(i)(x_i)),}
#' and the candidate ends at a new row x are
#' \eqn{g_{k(i)}(x) (1 + s_i d_{k(i)}(x))}{g_k(i)(x) (1 + s_i d_k(i)(x))} (or
#' \eqn{1 \pm |s_i| d_{k(i)}(x)}{1 +- |s_i| d_k(i)(x)}),
#' with the order statistics above; \eqn{g_k} is fold k's model.
#'
#' **Fold k's difficulty model** \eqn{d_k} is built from the rows outside
#' fold k and from nothing else: for each other fold j, a pair refit on the
#' rows outside folds j and k predicts fold j's rows, and those rows, with
#' their errors \eqn{e = |\log(y / g)|}{e = |log(y / g)|}, are fold k's reference rows (a row
#' predicted at or below 0 counts as the largest error). \eqn{d_k(x)} is the
#' mean error of the \eqn{2 \lceil \sqrt{m} \rceil}{2 ceiling(sqrt(m))} reference rows nearest
#' to x (m reference rows; Euclidean distance on the columns centred and
#' scaled by the reference rows' own means and standard deviations; of
#' equally distant rows the earlier first), and at least a hundredth of the
#' mean error (1, the relative score, when every error is 0). Up to 5 folds
#' take \eqn{K (K - 1) / 2} pair refits (10 for 5 folds), each serving two
#' folds. More folds are dealt round 5 groups (fold k in group
#' \eqn{(k - 1) \bmod 5 + 1}{(k - 1) mod 5 + 1}) and the construction above runs on the groups
#' instead of the folds: 10 pair refits whatever K, and fold k's difficulty
#' model is that of its group, made from the rows outside the group, which
#' are all outside fold k.
#'
#' **Why the guarantee is kept.** The CV+ argument asks of each fold's model
#' only that it be made from the rows outside the fold, by a procedure that
#' treats those rows alike (and here the folds among them alike: every
#' other fold is left out once). With adaptive scores fold k's model is the pair
#' \eqn{(g_k, d_k)}, and both are made from the rows outside fold k: the
#' pair refits that give \eqn{d_k} never see fold k (nor, with more than 5
#' folds, the other folds of its group). So the bounds above hold
#' unchanged, for either merge, and so does their split-conformal
#' counterpart for each part of a local model. The difficulty may not come from the out-of-fold
#' errors of the other fold fits (each of them saw fold k) nor from the
#' fit on all rows: either would let fold k's targets shape the yardstick
#' they are measured with, and the guarantee would be lost. The pair refits
#' of [kandu()] use its arguments, as the fold fits do, and like them start
#' from the fit on all rows, which moves a fit within the solver's
#' tolerance only. Those of [kandu_tune()] are [kandu()] fits with their
#' defaults on the search's folds (any fit of the rows outside fold k may
#' make \eqn{d_k}); a weighted search makes none, as its fits have no
#' intervals.
#'
#' Used by [kandu()] with `calibration = "cv"`, by the parts of
#' [kandu_divide()] (within each part) and by [kandu_tune()]. They cost
#' the pair refits (in [kandu()], twice the refits of relative CV+; in
#' [kandu_tune()], whose CV+ otherwise costs no fit, 10 fits with
#' [kandu()]'s defaults after the search) and, at prediction, a search for
#' the nearest rows of each fold.
#'
#' A split calibration ([kandu_calibrate()]) of a fit that carries
#' difficulty models (a [kandu()] fit calibrated by adaptive CV+, or a
#' [kandu_tune()] result) keeps them and divides the calibration rows'
#' scores by the mean of its G difficulty models (one per fold, or per group
#' of folds),
#' \eqn{d(x) = \frac{1}{G}\sum_g d_g(x)}{d(x) = mean over g of d_g(x)}; the
#' ends at x are \eqn{\hat f(x) (1 + q d(x))}{f(x) (1 + q d(x))}. \eqn{d}
#' depends on the training rows only, as the fit does, so the calibration
#' rows' scores and a new row's stay exchangeable and split conformal's
#' exact guarantee holds. Other fits, and local models, calibrate with the
#' relative scores.
#'
#' With adaptive scores the coverage is still marginal, but no longer
#' bought by over-covering the
#' easy rows and under-covering the hard ones. On the 13 sets of
#' `bench/intervals.md` (in the sources), at three levels, the adaptive
#' intervals are narrower than the relative ones from the same fold fits
#' on 27 of 39 rows for [kandu()] and 27 of 36 for [kandu_tune()], by 4 %
#' in the median and much more on some sets (Boston at 0.9: 39.6 % of the
#' target against 54.3 % for the tuned model), at the same coverage; on a
#' few small sets with heavy tails in percent they are wider.
#'
#' @section Merging the folds:
#' CV+ has K fold models, each calibrated by the rows of its own fold.
#' `kandu_control(calibration_merge = )` says how one interval is made of
#' them (tail \eqn{a}: \eqn{\alpha / 2} for the two-sided interval,
#' \eqn{\alpha} for the symmetric one):
#' \describe{
#'   \item{`"pooled"`}{the n candidate ends of all rows, each from its own
#'     fold's model, and their order statistics (Barber et al., 2021), with
#'     the bound above: \eqn{1 - 2\alpha} less a term of order \eqn{1/m}.}
#'   \item{`"median"`}{fold k alone is a split calibration of its model: its
#'     \eqn{m_k} rows were not seen by \eqn{g_k} nor by \eqn{d_k}, so the
#'     interval \eqn{C_k} at x, \eqn{g_k(x) (1 + q^k_{lo}, 1 + q^k_{hi})}
#'     (adaptive: \eqn{1 + q d_k(x)}) with the order statistics of fold k's
#'     own scores, holds a new row's target with probability at least
#'     `level`, as any split calibration does. The interval takes the
#'     \eqn{\lceil K/2 \rceil}{ceiling(K/2)}-th smallest of the K lower ends and the
#'     \eqn{\lceil K/2 \rceil}{ceiling(K/2)}-th largest of the K upper ends. A new row outside
#'     it is outside at least \eqn{\lfloor K/2 \rfloor + 1}{floor(K/2) + 1} of the \eqn{C_k};
#'     the expected number of \eqn{C_k} that miss it is at most
#'     \eqn{K \alpha}, so by Markov's inequality
#'     \deqn{P(y \in [lwr, upr]) \ge 1 - \frac{K \alpha}{\lfloor K/2 \rfloor + 1},}{P(y in [lwr, upr]) >= 1 - K alpha / (floor(K/2) + 1),}
#'     \eqn{1 - 5\alpha/3} for 5 folds (0.833 at level 0.9, against 0.8 less
#'     a little for pooled), for the two-sided and the symmetric interval,
#'     under the same assumptions (exchangeable rows, folds drawn
#'     independently of the data; Gasparin and Ramdas, 2024, merge sets by
#'     majority vote in the same way). With fewer than \eqn{1/a - 1}
#'     scores in a fold its ends are infinite, and the merged ends with them.}
#'   \item{`"auto"` (the default)}{median with at least 3 folds when every fold
#'     holds at least 2K scores beyond each end of the two-sided interval
#'     at the level asked (\eqn{m_k (1 - level) / 2 \ge 2K}{m_k (1 - level) / 2 >= 2K}; for 5 folds from
#'     500 rows at level 0.8, 1000 at 0.9 and 2000 at 0.95), else pooled,
#'     for the symmetric interval too (the threshold was measured on the
#'     two-sided one; on 380 rows at 0.8 the median of symmetric fold
#'     intervals was wider than pooling). The choice depends on the fold sizes, K and the level
#'     only, never on the scores, so the merge it picks has its own
#'     guarantee.}
#' }
#' Why the median on many rows: the fold models disagree at a new row.
#' Pooling their candidate ends widens the interval by that disagreement on
#' top of the errors the scores already hold, and a median of the fold
#' models is a better prediction than any one of them, whose errors the
#' scores measure. So pooled CV+ covers more than asked where the fold models
#' are unstable, and the median less so: on 2000 training rows of the
#' diamonds (5 random splits, `bench/intervals-splits.md` in the sources)
#' the tuned model's intervals cover 83.9, 92.7 and 96.7 % pooled against
#' 81.8, 91.2 and 96.0 % merged by the median at levels 0.8, 0.9 and 0.95,
#' and are 1.5 to 3 % narrower; on the two other sets of 2000 rows the
#' merges agree within about 1 % of width and 0.8 points of coverage. Some
#' excess remains: the median of the fold models predicts better than each
#' of the models whose errors the scores measure. With few rows a fold's
#' order statistic is coarse and pooling all n scores gives narrower
#' intervals (the median is up to 1.45 times as wide on sets of 70 to 450
#' rows, and infinite at 0.95 below 39 rows a fold), hence the threshold.
#'
#' @section Assumptions and what the guarantee is not:
#' The coverage is marginal: averaged over new rows and calibration draws,
#' not for each x. Rows must be exchangeable: not for time series with
#' drift, nor for new rows from another population than the calibration
#' rows. The targets must be positive and the predictions of the rows that
#' matter positive.
#'
#' Weighted fits: with case weights the training rows, and so their
#' scores, are no longer exchangeable with an unweighted new row, and the
#' guarantee would need weighted quantiles (Tibshirani et al., 2019). A
#' fit that carries `weights` is refused (class
#' `kandu_error_interval_weights`).
#'
#' @references
#' Gasparin, M. and Ramdas, A. (2024). Merging uncertainty sets via
#' majority vote. arXiv:2401.09379.
#'
#' Barber, R. F., Candes, E. J., Ramdas, A. and Tibshirani, R. J. (2021).
#' Predictive inference with the jackknife+. The Annals of Statistics
#' 49(1), 486-507.
#'
#' Lei, J., G'Sell, M., Rinaldo, A., Tibshirani, R. J. and Wasserman, L.
#' (2018). Distribution-free predictive inference for regression. Journal
#' of the American Statistical Association 113, 1094-1111.
#'
#' @param object A fit from [kandu()], [kandu_fit_kernel()],
#'   [kandu_tune()] or [kandu_divide()].
#' @param newdata Calibration rows the fit did not see, as for
#'   [predict.kandu()]; for a formula fit with the response. Rows with a
#'   missing feature are left out (an error when none is left). For a fit
#'   from features or a local model, rows equal (features and target) to
#'   its support vectors (its parts') raise a warning of class
#'   `kandu_warning_calibration_seen` when there are as many as half of
#'   what calibrating on training rows would give (and at least 5; of at
#'   most 10000 rows looked at): scores of rows the fit saw are too small,
#'   and the intervals would cover less than asked. Other rows that only
#'   share those values (data with few distinct rows) raise it too, and
#'   are sound calibration rows.
#' @param y The calibration rows' targets: by default the response of a
#'   formula fit found in `newdata`; needed for a fit from a matrix.
#' @param ... Not used; any argument given here is an error that names it
#'   (calibration rows take no `weights`).
#' @return `kandu_calibrate()` returns `object` with its calibration
#'   (`$conformal`) set.
#' @seealso [predict.kandu()], [kandu_control()]
#' @examples
#' set.seed(1)
#' d <- data.frame(x1 = runif(600), x2 = runif(600))
#' d$y <- exp(1 + d$x1 - d$x2) * exp(rnorm(600, sd = 0.1))
#' train <- d[1:300, ]; cal <- d[301:500, ]; test <- d[501:600, ]
#'
#' # split conformal with a calibration set
#' fit <- kandu_calibrate(kandu(y ~ x1 + x2, data = train), cal)
#' p <- predict(fit, test, interval = "prediction", level = 0.9)
#' head(p)
#' mean(test$y >= p$lwr & test$y <= p$upr)      # coverage
#' head(100 * cbind(p$lwr, p$upr) / p$fit - 100)  # the interval in percent
#'
#' # CV+ from five fold refits, no rows set aside
#' fit_cv <- kandu(y ~ x1 + x2, data = d[1:500, ],
#'                 control = kandu_control(calibration = "cv"))
#' head(predict(fit_cv, test, interval = "prediction"))
#' @name kandu_intervals
NULL

#' @rdname kandu_intervals
#' @export
kandu_calibrate <- function(object, newdata, y = NULL, ...) {
  check_dots(..., aliases = c(new_data = "newdata", data = "newdata", x = "newdata",
                              target = "y", response = "y"),
             hints = c(weights = paste0("calibration rows take no weights: the guarantee is for ",
                                        "exchangeable unweighted rows (see ?kandu_intervals)")))
  if (!inherits(object, c("kandu", "kandu_tune", "kandu_local"))) {
    kandu_abort(sprintf("`object` must be a kandu, kandu_tune or kandu_local fit, not %s",
                        describe_value(object)), "object")
  }
  check_object(object)
  refuse_weighted(if (inherits(object, "kandu_tune")) object$fit else object)
  if (missing(newdata) || is.null(newdata)) {
    kandu_abort("`newdata` must hold the calibration rows, which the fit must not have seen",
                "newdata")
  }
  model <- if (inherits(object, "kandu_tune")) tune_refit(object, "kandu_calibrate") else object
  from_response <- is.null(y)
  if (is.null(y)) {
    if (is.data.frame(newdata)) {
      # eval() would take a variable of the response that newdata lacks
      # from the formula's environment (the training targets, or any other
      # vector of that name): plausible scores of the wrong targets.
      lacking <- response_lacking(model, newdata)
      if (length(lacking) > 0L) {
        kandu_abort(sprintf(paste0("`newdata` lacks the variable%s %s of the response of the ",
                                   "model's formula: add %s to the calibration rows, or give ",
                                   "their targets as `y`"),
                            if (length(lacking) == 1L) "" else "s",
                            backticked(lacking),
                            if (length(lacking) == 1L) "it" else "them"), "newdata")
      }
      y <- response_of(model, newdata)
    }
    if (is.null(y) && is.null(model$terms)) {
      kandu_abort(sprintf(paste0("`y` must give the calibration targets: a fit from %s takes ",
                                 "them as `y`, one per row of `newdata` ",
                                 "(kandu_calibrate(fit, newdata, y = targets))"),
                          if (identical(model$kernel$type, "precomputed")) "a kernel matrix"
                          else "a matrix"), "y")
    }
    if (is.null(y)) {
      kandu_abort(paste0("`y` must give the calibration targets: `newdata` does not hold the ",
                         "response of the fit's formula (give a data frame with it, or the ",
                         "targets as `y`)"), "y")
    }
  }
  # kandu()'s rule for targets, with the rows named as `newdata` names
  # them; one calibration row is enough.
  nd_rows <- if (is.data.frame(newdata) || is.matrix(newdata)) rownames(newdata)
  y <- if (from_response) {
    check_targets(y, sprintf("the response %s of the fit's formula in `newdata`",
                             backticked(response_label(model$terms))), "newdata",
                  row_names = nd_rows, min_n = 1L)
  } else {
    check_targets(y, "`y`", "y", min_n = 1L)
  }
  # The scores must be those of the predictor the intervals are centred on:
  # for an average of grid points that is the average, not its heaviest
  # member.
  f <- if (inherits(object, "kandu_local")) {
    stats::predict(object, newdata)
  } else if (inherits(object, "kandu_tune") && !is.null(object$ensemble_fits)) {
    ensemble_predict(object, newdata)
  } else {
    predict.kandu(model, newdata)
  }
  if (length(f) != length(y)) {
    kandu_abort(sprintf("`y` must have one value per row of `newdata`: %d values for %d rows",
                        length(y), length(f)), "y")
  }
  keep <- !is.na(f)
  if (!any(keep)) {
    kandu_abort(sprintf(paste0("`newdata` must hold calibration rows with every feature ",
                               "present, and none of its %d rows has"), length(f)), "newdata")
  }
  warn_seen_rows(model, newdata, y, keep)
  group <- rep(1L, sum(keep))
  if (inherits(object, "kandu_local")) group <- stats::predict(object, newdata, type = "part")[keep]
  # A fit whose CV+ carries difficulty models (made from its training rows
  # only) keeps them: the split scores are divided by their mean.
  difficulty <- sigma <- NULL
  if (!inherits(object, "kandu_local") && !is.null(object$conformal$difficulty)) {
    difficulty <- object$conformal$difficulty
    X <- new_feature_matrix(model, newdata)[keep, , drop = FALSE]
    sigma <- drop(split_difficulty(conformal_difficulty(list(difficulty = difficulty), X)))
  }
  object$conformal <- new_conformal("split", y = as.double(y)[keep], f = unname(f[keep]),
                                    group = as.integer(group), models = NULL,
                                    difficulty = difficulty, sigma = sigma)
  object
}

# The variables of a formula fit's response that `data` lacks and that would
# be found elsewhere as more than one value (a constant such as `k` in
# `y / k` may come from the formula's environment).
response_lacking <- function(fit, data) {
  if (is.null(fit$terms) || attr(fit$terms, "response") == 0L) return(character(0))
  lhs <- attr(fit$terms, "variables")[[2L]]
  lacking_variables(all.vars(lhs), data, environment(fit$terms))
}

# Calibration rows the fit was trained on give scores smaller than a new
# row's, and so intervals that look sound but cover less than asked. The
# fit keeps its support vectors (scaled) and every training target, so a
# calibration row that is a copy of a support vector, features and target,
# can be recognised. Were the calibration rows the training rows, about
# n_sv / n of them would be found; a warning from half that share (and 5
# rows), far above what the duplicates of a real held-out set give.
#
# A fit from a kernel matrix keeps no rows, but its support vectors' own
# kernel values K[i, i]: a calibration row of `newdata` (a kernel against
# the training rows) is taken for support vector i when its target is y_i
# and its entry in i's column is K[i, i], as it is when the row is i's
# own row of the training K. A new row has that entry only when the kernel
# cannot tell it from row i (for the RBF kernel, a copy of its features).
warn_seen_rows <- function(model, newdata, y, keep) {
  # A local model's support vectors are its parts', in the division's scaling.
  fits <- if (inherits(model, "kandu_local")) model$parts else list(model)
  precomputed <- !inherits(model, "kandu_local") && identical(model$kernel$type, "precomputed")
  if (precomputed) {
    if (is.null(model$sv_diagonal) || is.null(model$y)) return(invisible())
  } else if (!all(vapply(fits, function(f) is.matrix(f$SV) && !is.null(f$y), logical(1)))) {
    return(invisible())
  }
  n_sv <- sum(vapply(fits, function(f) length(f$sv_index), integer(1)))
  if (n_sv == 0L) return(invisible())
  # At most 10000 calibration rows, evenly spread, are looked at; only those
  # whose target is a support vector's go on to the comparison of features.
  rows <- which(keep)
  if (length(rows) > 10000L) rows <- rows[unique(round(seq(1, length(rows), length.out = 10000L)))]
  y_sv <- unlist(lapply(fits, function(f) as.double(f$y)[f$sv_index]))
  same_y <- rows[as.double(y)[rows] %in% y_sv]
  seen <- 0L
  if (length(same_y) >= 5L && precomputed) {
    Ksv <- precomputed_sv_columns(model, newdata)[same_y, , drop = FALSE]
    by_y <- split(seq_along(y_sv), sprintf("%a", y_sv))
    key <- sprintf("%a", as.double(y)[same_y])
    seen <- sum(vapply(seq_along(same_y), function(a) {
      j <- by_y[[key[a]]]
      any(Ksv[a, j] == model$sv_diagonal[j])
    }, logical(1)))
  } else if (length(same_y) >= 5L) {
    SV <- do.call(rbind, lapply(fits, `[[`, "SV"))
    X <- new_feature_matrix(model, newdata)[same_y, , drop = FALSE]
    if (!is.null(model$scaling)) X <- apply_scaling(X, model$scaling)
    exact <- function(M, t) {
      cols <- lapply(seq_len(ncol(M)), function(j) sprintf("%a", M[, j]))
      do.call(paste, c(cols, list(sprintf("%a", t), sep = ",")))
    }
    seen <- sum(exact(X, as.double(y)[same_y]) %in% exact(SV, y_sv))
  }
  m <- length(rows)
  if (seen >= 5L && seen >= 0.5 * m * n_sv / model$n) {
    kandu_warn(sprintf(paste0("%d of the %d calibration rows %s in `newdata` equal rows the fit ",
                              "was trained on (%s and target): if they are those rows, the ",
                              "intervals cover less than asked; calibrate on rows the fit did not ",
                              "see (rows that only share their values are fine)"),
                       seen, m, if (m < sum(keep)) "looked at" else "checked",
                       if (precomputed) "kernel with itself" else "features"),
               "kandu_warning_calibration_seen")
  }
  invisible()
}

# ---- the calibration record ----------------------------------------------

# `f` holds each calibration row's prediction by a model that did not see
# it, `group` the model (CV+: the fold; split: 1, or the part of a local
# model), `models` the fold models of CV+ (NULL for split: the fit itself
# predicts).
# With adaptive scores, `difficulty` holds each fold's difficulty model
# (R/intervals-adaptive.R) and `sigma` each calibration row's difficulty
# under its own fold's model.
new_conformal <- function(method, y, f, group, models, difficulty = NULL, sigma = NULL,
                          merge = "auto", fold_difficulty_model = NULL) {
  structure(list(method = method, n = length(y), y = y, f = f, group = group,
                 models = models, difficulty = difficulty, sigma = sigma, merge = merge,
                 fold_difficulty_model = fold_difficulty_model),
            class = "kandu_conformal")
}

# How CV+ on K folds of `sizes` rows merges its folds at the two-sided
# interval's tail `a`: "median"
# of the folds' own split intervals when there are at least 3 folds and
# every fold holds at least 2 K scores beyond each end (10 for 5 folds),
# else the "pooled" candidate ends.
# Below that a fold's order statistic is too coarse, and with more folds
# the fold models agree more, which leaves pooling less to lose.
resolve_merge <- function(merge, sizes, a) {
  # A calibration saved before the choice existed pooled its folds at
  # every size: it keeps giving the intervals it gave.
  if (is.null(merge)) merge <- "pooled"
  if (merge != "auto") return(merge)
  # (1 - 0.8) / 2 is a hair below 0.1: a product within rounding of 2 K counts as 2 K.
  if (length(sizes) >= 3L && min(sizes) * a * (1 + 1e-9) >= 2 * length(sizes)) "median" else
    "pooled"
}

# ---- order statistics -----------------------------------------------------

# The rank of the upper end, ceiling((1 - a)(n + 1)), and of the lower end,
# floor(a (n + 1)), for n scores and a tail a. (1 - a)(n + 1) is rounded in
# floating point (1 - 0.9 is 0.09999999999999998, and 0.1 * 10 may land a
# hair off 1): products within a few ulps of a whole number count as that
# number, so a tail of 0.1 on 9 scores gives the 9th, not the 10th.
conformal_rank_upper <- function(n, a) {
  v <- (1 - a) * (n + 1)
  as.integer(ceiling(v - 64 * .Machine$double.eps * v))
}

conformal_rank_lower <- function(n, a) {
  v <- a * (n + 1)
  as.integer(floor(v + 64 * .Machine$double.eps * max(v, 1)))
}

# The fewest scores whose upper rank is finite, conformal_rank_upper(n, a)
# <= n, as a double (a level near 1 needs more than an integer holds). 1 / a
# - 1 is rounded too (1 / 0.05 is a hair above 20), so the rank rule itself
# settles the last step, within a few scores of it (beyond 2^31 scores the
# rule's own rounding spans more than one, and 1 / a - 1 is told as it is).
conformal_scores_needed <- function(a) {
  finite <- function(n) conformal_rank_upper(n, a) <= n
  v <- 1 / a - 1
  n <- max(1, ceiling(v - 64 * .Machine$double.eps * v))
  if (n > .Machine$integer.max) return(n)
  for (step in 1:3) if (n > 1 && finite(n - 1)) n <- n - 1
  for (step in 1:3) if (!finite(n)) n <- n + 1
  n
}

# Signed relative scores (y - f) / f; NA where f is not a positive number.
relative_scores <- function(y, f) {
  s <- (y - f) / f
  s[!(is.finite(f) & f > 0)] <- NA_real_
  s
}

# The score bounds of each calibration row: the candidate ends of the
# interval at x are g(x) (1 + lo) and g(x) (1 + hi), g the row's model.
# A row without a score counts as the worst on both sides.
score_bounds <- function(s, symmetric) {
  if (symmetric) {
    r <- abs(s)
    r[is.na(r)] <- Inf
    list(lo = -r, hi = r)
  } else {
    lo <- s
    hi <- s
    lo[is.na(s)] <- -Inf
    hi[is.na(s)] <- Inf
    list(lo = lo, hi = hi)
  }
}

# The k-th smallest value of every row of M (k in 1 ... ncol(M)).
kth_smallest_rows <- function(M, k) {
  if (nrow(M) == 0L) return(numeric(0))
  apply(M, 1L, function(v) sort.int(v, partial = k)[k])
}

# Interval ends at new rows. `preds` is the m x G matrix of the G models'
# predictions at the new rows (NA for rows without features), `conf` the
# calibration; `rows_of` optionally restricts, for each new row, the
# calibration rows to a group (split within parts). `difficulty`, the m x
# G difficulties of the new rows under the G models, goes with a
# calibration of adaptive scores: the scores are divided by the
# calibration rows' difficulties and the candidate ends at x become
# g(x) (1 + s d(x)), d the difficulty under the model g. For a local model,
# `parts` (its part table) lets the warning of too few scores name the
# parts they are short in: the groups of `restrict`, or else `part`, the
# one part all of `conf` belongs to. With `warn = FALSE` no warning is
# given and the caller warns once for all its calls (warn_infinite_ends()).
# Returns lwr, upr and `short`, the fewest scores (`n`) of each set too
# small for a finite end, its part (`part`, NA outside a local model) and
# its number of folds when they are merged by the median (`folds`, NA when
# pooled): then `n` is the scores of its smallest fold, which the median
# compares, each fold's interval being made of its own scores.
conformal_ends <- function(preds, conf, level, symmetric, restrict = NULL, difficulty = NULL,
                           parts = NULL, part = NA_integer_, warn = TRUE) {
  a <- if (symmetric) 1 - level else (1 - level) / 2
  # The merge is chosen by the two-sided interval's tail at this level, for
  # the symmetric interval too: the threshold was measured on it.
  merge <- if (ncol(preds) > 1L) {
    resolve_merge(conf$merge, tabulate(conf$group, ncol(preds)), (1 - level) / 2)
  } else {
    "pooled"
  }
  adaptive <- !is.null(conf$sigma)
  if (adaptive && (is.null(difficulty) || ncol(difficulty) != ncol(preds))) {
    stop("adaptive scores need one difficulty per model and new row")
  }
  s <- relative_scores(conf$y, conf$f)
  if (adaptive) s <- s / conf$sigma
  b <- score_bounds(s, symmetric)
  m <- nrow(preds)
  lwr <- rep(NA_real_, m)
  upr <- rep(NA_real_, m)
  short <- integer(0)
  short_part <- integer(0)
  short_folds <- integer(0)
  # Which calibration rows serve which new rows: all of them, or those of
  # the new row's group.
  sets <- if (is.null(restrict)) list(list(cal = seq_len(conf$n), new = seq_len(m))) else
    lapply(sort(unique(stats::na.omit(restrict))), function(g) {
      list(cal = which(conf$group == g), new = which(restrict == g), g = g)
    })
  for (set in sets) {
    n_short <- length(short)
    n <- length(set$cal)
    k_hi <- conformal_rank_upper(n, a)
    k_lo <- conformal_rank_lower(n, a)
    P <- preds[set$new, , drop = FALSE]
    if (k_hi > n && merge == "pooled") short <- c(short, n)
    D <- if (adaptive) difficulty[set$new, , drop = FALSE]
    lo <- b$lo[set$cal]
    hi <- b$hi[set$cal]
    if (ncol(P) == 1L) {
      # One model: its ends are monotone in the score (g > 0).
      g <- P[, 1L]
      q_hi <- if (k_hi > n) Inf else sort.int(hi, partial = k_hi)[k_hi]
      q_lo <- if (k_lo < 1L) -Inf else sort.int(lo, partial = k_lo)[k_lo]
      if (adaptive) {
        l <- g * (1 + q_lo * D[, 1L])
        u <- g * (1 + q_hi * D[, 1L])
      } else {
        l <- g * (1 + q_lo)
        u <- g * (1 + q_hi)
      }
    } else if (merge == "median") {
      # Each fold's own split-conformal interval (its model, its rows'
      # scores), then the ceiling(K / 2)-th smallest lower end and the
      # ceiling(K / 2)-th largest upper end: a new row falls outside only
      # if more than half of the fold intervals miss it.
      grp <- conf$group[set$cal]
      K <- ncol(P)
      j <- ceiling(K / 2)
      L <- U <- matrix(NA_real_, nrow(P), K)
      # The folds too small for finite ends of their own: the merged ends
      # are infinite only when they are j or more.
      few <- integer(0)
      for (k in seq_len(K)) {
        in_k <- grp == k
        m_k <- sum(in_k)
        kh <- conformal_rank_upper(m_k, a)
        kl <- conformal_rank_lower(m_k, a)
        if (kh > m_k) few <- c(few, m_k)
        q_hi <- if (kh > m_k) Inf else sort.int(hi[in_k], partial = kh)[kh]
        q_lo <- if (kl < 1L) -Inf else sort.int(lo[in_k], partial = kl)[kl]
        d <- if (adaptive) D[, k] else 1
        U[, k] <- P[, k] * (1 + q_hi * d)
        L[, k] <- P[, k] * (1 + q_lo * d)
      }
      if (length(few) >= j) short <- c(short, min(few))
      l <- u <- rep(NA_real_, nrow(P))
      ok <- which(rowSums(is.na(P)) == 0L)
      l[ok] <- kth_smallest_rows(L[ok, , drop = FALSE], j)
      u[ok] <- -kth_smallest_rows(-U[ok, , drop = FALSE], j)
    } else {
      grp <- conf$group[set$cal]
      l <- u <- rep(NA_real_, nrow(P))
      ok <- which(rowSums(is.na(P)) == 0L)
      # Blocks of new rows keep the n candidate ends of each below 2^22.
      block <- max(1L, floor(2^22 / max(n, 1L)))
      for (start in seq(1L, by = block, length.out = ceiling(length(ok) / block))) {
        r <- ok[start:min(length(ok), start + block - 1L)]
        G <- P[r, grp, drop = FALSE]
        if (adaptive) {
          Dg <- D[r, grp, drop = FALSE]
          u[r] <- if (k_hi > n) Inf else
            kth_smallest_rows(G * (1 + rep(hi, each = length(r)) * Dg), k_hi)
          l[r] <- if (k_lo < 1L) -Inf else
            kth_smallest_rows(G * (1 + rep(lo, each = length(r)) * Dg), k_lo)
        } else {
          u[r] <- if (k_hi > n) Inf else
            kth_smallest_rows(G * rep(1 + hi, each = length(r)), k_hi)
          l[r] <- if (k_lo < 1L) -Inf else
            kth_smallest_rows(G * rep(1 + lo, each = length(r)), k_lo)
        }
      }
    }
    lwr[set$new] <- l
    upr[set$new] <- u
    if (length(short) > n_short) {
      short <- c(short[seq_len(n_short)], min(short[seq_along(short) > n_short]))
      short_part <- c(short_part, if (is.null(set$g)) part else set$g)
      short_folds <- c(short_folds, if (merge == "median") ncol(P) else NA_integer_)
    }
  }
  nonpos <- rowSums(!is.na(preds) & preds <= 0) > 0
  lwr[nonpos] <- 0
  upr[nonpos] <- Inf
  lwr <- pmax(lwr, 0)
  short <- list(n = short, part = as.integer(short_part), folds = as.integer(short_folds))
  if (warn) warn_infinite_ends(short, level, symmetric, parts, within = !is.null(restrict))
  if (any(nonpos)) {
    kandu_warn(sprintf(paste0("%d new row%s %s predicted at or below 0, where a relative ",
                              "interval has no meaning; %s [0, Inf)"), sum(nonpos),
                       if (sum(nonpos) == 1L) "" else "s", if (sum(nonpos) == 1L) "is" else "are",
                       if (sum(nonpos) == 1L) "it gets" else "they get"),
               "kandu_warning_interval_nonpositive", rows = which(nonpos))
  }
  list(lwr = lwr, upr = upr, short = short)
}

# The warning of ends left infinite for want of scores, for the sets of
# `short` (from conformal_ends()). A local model's sets are its parts,
# named with their sizes from `parts` (its part table), and the advice
# fits how they were calibrated: a calibration set routed to the parts
# (`within`), or CV+ on each part's own rows. Sets whose folds are merged
# by the median (`short$folds`) are told by their smallest fold, as the
# median compares them.
warn_infinite_ends <- function(short, level, symmetric, parts = NULL, within = FALSE) {
  if (length(short$n) == 0L) return(invisible())
  a <- if (symmetric) 1 - level else (1 - level) / 2
  need <- conformal_scores_needed(a)
  what <- if (symmetric) "the interval" else "an end"
  head <- sprintf("a %s%% interval needs at least %s calibration scores for a finite end",
                  format(100 * level, digits = 15), format(need, scientific = FALSE))
  median <- !is.na(short$folds)
  if (any(median)) {
    head <- sprintf(paste0("%s, and with calibration_merge = \"median\" each fold's own ",
                           "interval needs them (the ends are infinite when at least half ",
                           "the folds have fewer)"), head)
  }
  pooled_hint <- if (any(median)) "use calibration_merge = \"pooled\", " else ""
  named <- !is.null(parts) && !anyNA(short$part)
  if (!named) {
    have <- if (length(short$n) > 1L) "some sets have as few as" else
      if (median) sprintf("the smallest of the %d folds has only", short$folds) else
        "there are only"
    kandu_warn(sprintf("%s, and %s %d: %s is infinite there; %scalibrate on more rows or lower `level`",
                       head, have, min(short$n), what, pooled_hint),
               "kandu_warning_interval_infinite", needed = need, available = min(short$n))
    return(invisible())
  }
  rows <- parts$rows[match(short$part, parts$part)]
  scores <- ifelse(median, sprintf("scores in the smallest of its %d folds", short$folds),
                   "scores")
  source <- if (within) "calibration rows routed to it" else
    paste(scores, "from CV+ on its rows")
  which <- if (length(short$n) == 1L) {
    sprintf("part %d (of %d training rows) has %d %s", short$part, rows, short$n, source)
  } else {
    each <- sprintf("%d (of %d training rows, %d %s)", short$part, rows, short$n,
                    if (within) "calibration rows" else scores)
    sprintf("parts %s and %s have fewer", paste(utils::head(each, -1L), collapse = ", "),
            utils::tail(each, 1L))
  }
  # One model's split calibration: too few scores for the upper end leave
  # too few for the lower one too.
  outcome <- if (within) "the new rows routed there get [0, Inf)" else
    sprintf("%s is infinite for the new rows routed there", what)
  hint <- if (within) {
    sprintf(paste0("calibrate on more rows of %s, divide into fewer parts, calibrate over all ",
                   "rows with scope = \"global\", or lower `level`"),
            if (length(short$n) == 1L) "that part" else "those parts")
  } else {
    paste0(pooled_hint, "divide into fewer (larger) parts, calibrate over all rows with ",
           "kandu_calibrate() and scope = \"global\", or lower `level`")
  }
  kandu_warn(sprintf("%s, and %s: %s; %s", head, which, outcome, hint),
             "kandu_warning_interval_infinite", needed = need, available = min(short$n),
             parts = short$part)
}

# ---- predict() hooks -------------------------------------------------------

# `arg` is the name the caller knows the level by (augment()'s `conf.level`).
check_level <- function(level, arg = "level") {
  if (!is_number(level) || !is.finite(level) || level <= 0 || level >= 1) {
    kandu_abort(sprintf("`%s` must be a single number in (0, 1), e.g. 0.9, not %s",
                        arg, describe_value(level)), arg)
  }
  as.double(level)
}

refuse_weighted <- function(object) {
  if (!is.null(object$weights)) {
    kandu_abort(paste0("prediction intervals are not available for a fit with case weights: ",
                       "weighted rows are not exchangeable with a new row, and the coverage ",
                       "guarantee would need weighted quantiles (see ?kandu_intervals); fit ",
                       "without `weights`"), "object",
                class = c("kandu_error_interval_weights", "kandu_error_argument"))
  }
}

# `kernel_matrix`: a fit from kandu_fit_kernel(), which has no CV+ (its
# folds would need the kernel's rows of each fold).
abort_no_calibration <- function(what, kernel_matrix = FALSE) {
  how <- if (kernel_matrix) {
    paste0("kandu_calibrate(fit, K_new, y_new) with the kernel between rows the fit did not ",
           "see and its training rows, and their targets")
  } else {
    paste0("kandu_calibrate(fit, calibration_rows) with rows the fit did not see, or fit with ",
           "kandu_control(calibration = \"cv\")")
  }
  kandu_abort(sprintf("`interval = \"prediction\"` needs a calibrated %s: call %s (see ?kandu_intervals)",
                      what, how), "interval",
              class = c("kandu_error_no_calibration", "kandu_error_argument"))
}

abort_interval_newdata <- function() {
  kandu_abort(paste0("`newdata` must be given with `interval = \"prediction\"`: the training ",
                     "rows are not exchangeable with the calibration rows, so their intervals ",
                     "would have no guarantee"), "newdata")
}

# The models' predictions at new rows: the fold models of CV+ on the rows
# as the fit received them (`X`, before the fit's own scaling), or, for
# split calibration, the point predictions themselves.
model_predictions <- function(conf, X, fit) {
  if (is.null(conf$models)) return(matrix(unname(fit), ncol = 1L))
  P <- matrix(NA_real_, nrow(X), length(conf$models))
  ok <- rowSums(!is.finite(X)) == 0
  if (any(ok)) {
    for (k in seq_along(conf$models)) {
      mod <- conf$models[[k]]
      Xs <- apply_scaling(X[ok, , drop = FALSE], mod$scaling)
      # A fold's model is one fit, or for an average of grid points its
      # members' fits with their weights.
      P[ok, k] <- if (is.null(mod$members)) fit_expansion(mod, Xs) else
        Reduce(`+`, Map(function(m, w) w * fit_expansion(m, Xs), mod$members, mod$weights))
    }
  }
  P
}

interval_frame <- function(fit, ends) {
  out <- data.frame(fit = unname(fit), lwr = ends$lwr, upr = ends$upr)
  if (!is.null(names(fit))) {
    rn <- names(fit)
    if (!anyDuplicated(rn)) rownames(out) <- rn
  }
  out
}

# predict(interval = "prediction") for a kandu fit; `conf` may come from
# the caller (a kandu_tune result), else the fit's own.
predict_interval_kandu <- function(object, newdata, level, symmetric, conf = object$conformal) {
  refuse_weighted(object)
  level <- check_level(level)
  check_flag(symmetric, "symmetric")
  if (is.null(newdata)) abort_interval_newdata()
  if (is.null(conf)) {
    abort_no_calibration("fit", kernel_matrix = identical(object$kernel$type, "precomputed"))
  }
  fit <- predict.kandu(object, newdata)
  X <- if (is.null(conf$models) && is.null(conf$difficulty)) NULL else
    new_feature_matrix(object, newdata)
  P <- model_predictions(conf, X, fit)
  interval_frame(fit, conformal_ends(P, conf, level, symmetric,
                                     difficulty = conformal_difficulty(conf, X)))
}

predict_interval_tune <- function(object, newdata, level, symmetric) {
  refit <- tune_refit(object, "predict")
  if (is.null(object$ensemble_fits)) {
    return(predict_interval_kandu(refit, newdata, level, symmetric, conf = object$conformal))
  }
  # An average of grid points: the interval is centred on its prediction,
  # and the fold models of its CV+ are the members' fold fits, averaged
  # with the same weights.
  refuse_weighted(refit)
  level <- check_level(level)
  check_flag(symmetric, "symmetric")
  if (is.null(newdata)) abort_interval_newdata()
  conf <- object$conformal
  if (is.null(conf)) abort_no_calibration("tuning result")
  fit <- ensemble_predict(object, newdata)
  X <- new_feature_matrix(refit, newdata)
  P <- model_predictions(conf, X, fit)
  interval_frame(fit, conformal_ends(P, conf, level, symmetric,
                                     difficulty = conformal_difficulty(conf, X)))
}

predict_interval_local <- function(object, newdata, level, symmetric, scope) {
  refuse_weighted(object)
  level <- check_level(level)
  check_flag(symmetric, "symmetric")
  scope <- check_choice(scope, "scope", c("part", "global"))
  if (is.null(newdata)) abort_interval_newdata()
  fit <- stats::predict(object, newdata)
  part <- stats::predict(object, newdata, type = "part")
  conf <- object$conformal
  if (!is.null(conf)) {
    ends <- conformal_ends(matrix(unname(fit), ncol = 1L), conf, level, symmetric,
                           restrict = if (scope == "part") part, parts = object$part_table)
    return(interval_frame(fit, ends))
  }
  if (all(vapply(object$parts, function(p) is.null(p$conformal), logical(1)))) {
    abort_no_calibration("model")
  }
  if (scope == "global") {
    kandu_abort(paste0("`scope = \"global\"` needs a calibration set: the parts were ",
                       "calibrated by CV+ each on its own rows; call kandu_calibrate() or use ",
                       "scope = \"part\""), "scope")
  }
  X <- new_feature_matrix(object, newdata)
  Xs <- apply_scaling(X, object$scaling)
  lwr <- upr <- rep(NA_real_, length(fit))
  # One warning for every part short of scores, naming them.
  short <- list(n = integer(0), part = integer(0), folds = integer(0))
  for (j in sort(unique(stats::na.omit(part)))) {
    rows <- which(part == j)
    pc <- object$parts[[j]]$conformal
    if (is.null(pc)) abort_no_calibration(sprintf("part (part %d has no calibration)", j))
    P <- model_predictions(pc, Xs[rows, , drop = FALSE], fit[rows])
    e <- conformal_ends(P, pc, level, symmetric,
                        difficulty = conformal_difficulty(pc, Xs[rows, , drop = FALSE]),
                        part = j, warn = FALSE)
    lwr[rows] <- e$lwr
    upr[rows] <- e$upr
    short <- Map(c, short, e$short)
  }
  warn_infinite_ends(short, level, symmetric, object$part_table)
  interval_frame(fit, list(lwr = lwr, upr = upr))
}

# ---- CV+ for kandu() -------------------------------------------------------

calibration_seed <- 20210101L

# CV+ on n rows needs a row in each of its folds and at least 2 rows
# outside each; kandu_divide() and kandu_tune() ask it before they draw
# their parts or folds (their parts, and refits, calibrate on n rows or
# fewer). `rows` says which rows those are, so that the advice suits the
# call: "fit" (kandu(), and the fit on all rows of kandu_divide(mode =
# "exact")), "refit" (kandu_tune()'s refit), "divided" (the rows of
# kandu_divide()'s local model, before its parts are drawn) or "part" (its
# smallest part, each part calibrating on its own rows).
check_calibration_folds <- function(control, n, rows = "fit") {
  if (!identical(control$calibration, "cv")) return(invisible())
  K <- control$calibration_folds
  what <- switch(rows,
                 fit = sprintf("the %d rows being fitted", n),
                 refit = sprintf("the %d rows of kandu_tune()'s refit", n),
                 divided = sprintf("the %d rows being divided", n),
                 part = sprintf(paste0("the %d rows of kandu_divide()'s smallest part (each ",
                                       "part calibrates by CV+ on its own rows)"), n))
  # More folds than rows would leave folds empty, and their fits without rows.
  if (K > n) {
    advice <- switch(rows,
                     divided = "use at most as many folds as the smallest part has rows",
                     part = sprintf("use at most %d folds, or divide into fewer (larger) parts", n),
                     sprintf("use at most %d folds", n))
    kandu_abort(sprintf("`calibration_folds` = %d is more than %s: each fold needs a row; %s",
                        K, what, advice), "calibration_folds")
  }
  if (n - ceiling(n / K) < 2L) {
    # Only 3 rows or fewer come here: 3 rows need 3 folds, fewer rows none.
    advice <- if (n >= 3L) sprintf("use %d folds", n) else
      if (rows == "part") "divide into fewer (larger) parts" else "calibrate on more rows"
    kandu_abort(sprintf(paste0("`calibration_folds` = %d leaves fewer than 2 training rows per ",
                               "fold on %s; %s"), K, what, advice), "calibration_folds")
  }
  invisible()
}

# Called at the end of kandu.default(): with kandu_control(calibration =
# "cv"), refits the model on the rows outside each fold and keeps the
# fold fits and their out-of-fold predictions. `x` holds the training rows
# as kandu() received them (before scaling); the fold fits get kandu()'s
# own arguments, "auto" values included, so each is the fit kandu() would
# make of its rows.
calibrate_after_fit <- function(fit, x, y, width_given, scale) {
  control <- fit$control
  if (is.null(control$calibration) || identical(control$calibration, "none")) return(fit)
  check_calibration_folds(control, length(y))
  K <- control$calibration_folds
  n <- length(y)
  # Fixed folds from a private seed: they do not depend on the data, leave
  # the caller's random numbers alone and come out the same on any worker
  # (the parts of kandu_divide() calibrate there).
  id <- with_private_seed(calibration_seed, sample(rep_len(seq_len(K), n)))
  # The width from the fold's own rows, as kandu() would take it.
  kernel_arg <- if (!width_given && !is.na(kernel_width(fit$kernel))) {
    as_kernel(fit$kernel$type)
  } else {
    fit$kernel
  }
  C_arg <- if (isTRUE(fit$C_auto)) "auto" else fit$C
  ctrl <- control
  ctrl$calibration <- "none"
  class(ctrl) <- "kandu_control"
  f_oof <- numeric(n)
  models <- vector("list", K)
  capped <- 0L
  for (k in seq_len(K)) {
    test <- which(id == k)
    xt <- x[-test, , drop = FALSE]
    yt <- y[-test]
    xs <- if (scale) apply_scaling(xt, quiet_scaling(xt)) else xt
    C_k <- as.double(resolve_cost(C_arg, yt, fit$kernel, xs))
    ctrl$warm_start <- fold_start(fit$alpha[-test], fit$alpha_star[-test], fit$C, C_k, yt)
    fk <- withCallingHandlers(
      kandu.default(xt, yt, kernel = kernel_arg, C = C_arg, eps = fit$eps, scale = scale,
                    control = ctrl),
      kandu_warning = function(w) invokeRestart("muffleWarning"))
    if (!isTRUE(fk$solver$converged)) capped <- capped + 1L
    models[[k]] <- list(SV = fk$SV, coefs = unname(fk$coefs), b = fk$b, kernel = fk$kernel,
                        scaling = fk$scaling, control = list(threads = control$threads))
    xh <- apply_scaling(x[test, , drop = FALSE], fk$scaling)
    f_oof[test] <- fit_expansion(models[[k]], xh)
  }
  n_fits <- K
  difficulty <- sigma <- NULL
  # A weighted fit has no intervals (refuse_weighted()): no pair refits.
  dgroup <- difficulty_groups(id)
  adaptive <- is.null(fit$weights) && use_adaptive(control$calibration_scores, dgroup, function(why) {
    kandu_abort(paste0(why, "; raise `calibration_folds` or use calibration_scores = ",
                       "\"relative\""), "calibration_scores")
  })
  if (adaptive) {
    # Each pair refit is the fit kandu() makes of the rows outside two
    # folds, warm-started like the fold fits.
    difficulty <- difficulty_models(x, y, dgroup, function(train) {
      xt <- x[train, , drop = FALSE]
      yt <- y[train]
      xs <- if (scale) apply_scaling(xt, quiet_scaling(xt)) else xt
      C_p <- as.double(resolve_cost(C_arg, yt, fit$kernel, xs))
      ctrl$warm_start <- fold_start(fit$alpha[train], fit$alpha_star[train], fit$C, C_p, yt)
      fp <- withCallingHandlers(
        kandu.default(xt, yt, kernel = kernel_arg, C = C_arg, eps = fit$eps, scale = scale,
                      control = ctrl),
        kandu_warning = function(w) invokeRestart("muffleWarning"))
      if (!isTRUE(fp$solver$converged)) capped <<- capped + 1L
      function(rows) fit_expansion(fp, apply_scaling(x[rows, , drop = FALSE], fp$scaling))
    })
    sigma <- calibration_difficulty(difficulty, x, dgroup)
    G <- max(dgroup)
    n_fits <- K + G * (G - 1L) / 2
  }
  if (capped > 0L) {
    kandu_warn(sprintf(paste0("the solver did not converge on %d of the %d calibration fits; ",
                              "raise `max_iter` in kandu_control() or loosen `tol`"), capped,
                       n_fits),
               "kandu_warning_convergence", iterations = NA_integer_)
  }
  fit$conformal <- new_conformal("cv+", y = unname(y), f = f_oof, group = id, models = models,
                                 difficulty = difficulty, sigma = sigma,
                                 merge = control$calibration_merge,
                                 fold_difficulty_model = if (adaptive) difficulty_map(id))
  fit
}

# A feasible start for a fold's fit from the fit on all rows: its
# coefficients on the fold's rows, scaled by the ratio of the costs (the
# boxes 100 C / y_i scale with C), then the larger side scaled down so that
# sum(alpha - alpha_star) = 0 again, which keeps every coefficient in its
# box.
fold_start <- function(alpha, alpha_star, C, C_k, y) {
  ratio <- C_k / C
  box <- (100 * C_k) / y
  a <- pmin(alpha * ratio, box)
  s <- pmin(alpha_star * ratio, box)
  sa <- sum(a)
  ss <- sum(s)
  if (sa > ss) a <- a * (ss / sa) else if (ss > 0) s <- s * (sa / ss)
  list(alpha = a, alpha_star = s)
}

# ---- CV+ for kandu_tune() --------------------------------------------------

# In a tuning task: what CV+ needs of every fit of a path, on the folds of
# the first repeat only: the support vectors (rows of the fold's training
# rows), their coefficients, the intercept and the out-of-fold predictions
# (`pred`, one column per fit of the path, as scored).
keep_fold_fits <- function(path, pred, fold, folds, kernel) {
  if (fold > attr(folds, "n_folds")) return(NULL)
  lapply(seq_along(path), function(k) {
    res <- path[[k]]
    coefs <- res$alpha - res$alpha_star
    sv <- which(coefs != 0)
    list(fold = fold, kernel = kernel, eps = res$eps, C = res$C, sv = sv, coefs = coefs[sv],
         b = res$b, oof = pred[, k])
  })
}

# The CV+ calibration of the chosen grid point `best` from the fits kept by
# the tasks (`kept`, one list per task).
# `members` (rows of the grid with a `weight`), when the result is an
# average of grid points, makes each fold's model the weighted average of
# the members' fits on that fold.
# `control` (NULL for a weighted search, whose fits have no intervals)
# says whether to add the difficulty models of adaptive scores, from pair
# refits with kandu()'s defaults (any fit of the rows outside fold k may
# make fold k's difficulty model).
tune_conformal <- function(kept, best, folds, x, y, scale, members = NULL, control = NULL) {
  fits <- Filter(Negate(is.null), unlist(unlist(kept, recursive = FALSE), recursive = FALSE))
  at_point <- function(r, point) {
    r$eps == point$eps && r$C == point$C &&
      identical(point_key(c(kernel_point(r$kernel), eps = r$eps, C = r$C)), point_key(point))
  }
  points <- if (is.null(members)) best else members
  weights <- if (is.null(members)) 1 else members$weight
  K <- attr(folds, "n_folds")
  n <- length(y)
  f <- rep(NA_real_, n)
  group <- rep(NA_integer_, n)
  models <- vector("list", K)
  for (k in seq_len(K)) {
    test <- folds[[k]]
    xt <- x[-test, , drop = FALSE]
    sc <- if (scale) quiet_scaling(xt)
    parts <- vector("list", nrow(points))
    oof <- 0
    for (j in seq_len(nrow(points))) {
      r <- Filter(function(r) r$fold == k && at_point(r, points[j, , drop = FALSE]), fits)
      if (length(r) != 1L) return(NULL)
      r <- r[[1L]]
      parts[[j]] <- list(SV = apply_scaling(xt[r$sv, , drop = FALSE], sc), coefs = r$coefs,
                         b = r$b, kernel = r$kernel, scaling = sc,
                         control = list(threads = NULL))
      oof <- oof + weights[j] * r$oof
    }
    models[[k]] <- if (is.null(members)) parts[[1L]] else
      list(members = parts, weights = weights, scaling = sc)
    f[test] <- oof
    group[test] <- k
  }
  difficulty <- sigma <- NULL
  # The search is done: a choice that cannot be met falls back to the
  # relative scores with a warning rather than throwing the search away.
  dgroup <- if (anyNA(group)) group else difficulty_groups(group)
  adaptive <- !is.null(control) && use_adaptive(control$calibration_scores, dgroup, function(why) {
    kandu_warn(paste0(why, "; the intervals use relative scores (use more `folds`, or ",
                      "calibration_scores = \"relative\" in kandu_control())"),
               "kandu_warning_interval_scores")
  })
  if (adaptive) {
    ctrl <- control
    ctrl$calibration <- "none"
    difficulty <- difficulty_models(x, y, dgroup, function(train) {
      fp <- withCallingHandlers(
        kandu.default(x[train, , drop = FALSE], y[train], scale = scale, control = ctrl),
        kandu_warning = function(w) invokeRestart("muffleWarning"))
      function(rows) fit_expansion(fp, apply_scaling(x[rows, , drop = FALSE], fp$scaling))
    })
    sigma <- calibration_difficulty(difficulty, x, dgroup)
  }
  # Folds given by the caller may leave rows out of every fold: such a row
  # has no out-of-fold prediction and so no score. Every fold model saw
  # it, so the rows that are in a fold stay exchangeable with a new row and
  # calibrate alone (adaptive scores are not built on such folds).
  held <- !is.na(group)
  y <- unname(y)[held]
  f <- f[held]
  group <- group[held]
  new_conformal("cv+", y = y, f = f, group = group, models = models,
                difficulty = difficulty, sigma = sigma,
                merge = if (is.null(control)) "auto" else control$calibration_merge,
                fold_difficulty_model = if (adaptive) difficulty_map(group))
}

# ---- plot() hook -----------------------------------------------------------

# Held-out rows with their intervals: observed against predicted on log
# axes, each row's interval as a vertical segment, rows outside their
# interval highlighted.
plot_intervals <- function(x, newdata, level, symmetric = FALSE, ...) {
  p <- stats::predict(x, newdata, interval = "prediction", level = level, symmetric = symmetric)
  y <- response_of(if (inherits(x, "kandu_tune")) x$fit else x,
                   if (is.data.frame(newdata)) newdata else data.frame())
  ok <- !is.na(p$fit) & p$fit > 0
  if (!any(ok)) {
    kandu_abort(if (nrow(p) == 0L) "`newdata` has no rows: give the rows whose intervals to draw"
                else sprintf(paste0("`newdata` has no row with a prediction > 0 to draw on the ",
                                    "log axes (%d row%s, each missing or <= 0)"),
                             nrow(p), if (nrow(p) == 1L) "" else "s"), "newdata")
  }
  lim <- range(c(p$fit[ok], p$lwr[ok & p$lwr > 0], p$upr[ok & is.finite(p$upr)], y[ok]),
               finite = TRUE)
  plot_frame(p$fit[ok], p$fit[ok], list(
    log = "xy", type = "n", xlim = lim, ylim = lim, xlab = "predicted",
    ylab = if (is.null(y)) "interval" else "observed",
    main = sprintf("%s%% prediction intervals", format(100 * level))), ...)
  graphics::segments(p$fit[ok], pmax(p$lwr[ok], lim[1L] / 10), p$fit[ok],
                     pmin(p$upr[ok], lim[2L] * 10),
                     col = grDevices::adjustcolor("steelblue", 0.35))
  graphics::abline(0, 1, col = "steelblue", lwd = 1.5)
  if (!is.null(y)) {
    inside <- y >= p$lwr & y <= p$upr
    graphics::points(p$fit[ok & inside], y[ok & inside], pch = 16, cex = 0.5,
                     col = grDevices::adjustcolor("grey20", 0.6))
    graphics::points(p$fit[ok & !inside], y[ok & !inside], pch = 16, cex = 0.6,
                     col = grDevices::adjustcolor("darkorange3", 0.9))
    graphics::legend("topleft", bty = "n", cex = 0.85,
                     legend = c(sprintf("inside (%.1f%%)", 100 * mean(inside[ok])),
                                sprintf("outside (%.1f%%)", 100 * mean(!inside[ok])),
                                sprintf("median width %.1f%% of the prediction",
                                        100 * stats::median((p$upr - p$lwr)[ok] / p$fit[ok]))),
                     pch = c(16, 16, NA), col = c("grey20", "darkorange3", NA))
  }
  invisible(p)
}
