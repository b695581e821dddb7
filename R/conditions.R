#' Conditions raised by kandu
#'
#' Every argument error of the package is an R error of class `kandu_error`
#' with a more specific class in front of it, so callers can catch them with
#' `tryCatch(..., kandu_error = function(e) ...)`. The condition carries the
#' name of the offending argument in `arg` where there is one. Warnings are
#' of class `kandu_warning` and messages of class `kandu_message`, each
#' with a specific class in front.
#'
#' \describe{
#'   \item{`kandu_error_argument`}{a bad argument value; the message names
#'     the argument and the value (or how many values are bad and where the
#'     first one is).}
#'   \item{`kandu_error_memory`}{the kernel matrix would not fit in the
#'     memory the session may take (see [kandu_storage]), or an allocation
#'     failed while kandu computed a kernel matrix, a fit or a prediction;
#'     the message says how much it needs, how much room is left and under
#'     which limit, and what to change.}
#'   \item{`kandu_error_indefinite`}{the kernel is not positive
#'     semi-definite on the training rows: its centred matrix on up to 200
#'     of them has a negative eigenvalue (tested before the fit for the
#'     kernels that can be indefinite), or the solver met negative curvature
#'     \eqn{k(x_i, x_i) - 2 k(x_i, x_j) + k(x_j, x_j) < 0}, so the fit
#'     would be no optimum and its numbers would mean nothing. The RBF and
#'     linear kernels, and polynomial kernels with `offset >= 0`, are always
#'     safe; a polynomial kernel with a negative offset and a matrix given
#'     to [kandu_fit_kernel()] may not be. The condition carries
#'     `curvature`, the most negative curvature relative to the kernel's
#'     scale, and names as `arg` the argument the kernel came in: `K` for
#'     a matrix given to [kandu_fit_kernel()], else `kernel`.}
#'   \item{`kandu_error_no_calibration`}{(also `kandu_error_argument`)
#'     `predict(interval = "prediction")` of a fit, tuning result or local
#'     model that has no calibration: call [kandu_calibrate()] or fit with
#'     `kandu_control(calibration = "cv")` (see [kandu_intervals]).}
#'   \item{`kandu_error_interval_weights`}{(also `kandu_error_argument`)
#'     prediction intervals, or [kandu_calibrate()], asked of a fit with
#'     case weights (see [kandu_intervals]).}
#'   \item{`kandu_error_object`}{(also `kandu_error_argument`) a method got
#'     a fit, tuning result or local model whose fields it cannot use: one
#'     that another build of kandu wrote without them, one edited after
#'     fitting into something no fit holds (support vectors without a
#'     column, a kernel width that is no number, calibration scores cut
#'     short), or a list given the class by hand. The message names the
#'     field and says to refit with this kandu. Fields that later builds
#'     added and the methods can do without are not asked for.}
#'   \item{`kandu_error_no_refit`}{(also `kandu_error_argument`) a method
#'     that needs the refit (`predict()`, `fitted()`, `coef()`, ...) of a
#'     [kandu_tune()] result made with `refit = FALSE`.}
#'   \item{`kandu_error_ensemble`}{(also `kandu_error_argument`) `coef()`
#'     of a [kandu_tune()] result that averages grid points (see
#'     [kandu_tune_methods]).}
#'   \item{`kandu_error_worker`}{a worker of the future plan cannot fit
#'     the parts of [kandu_divide()]: kandu is not installed there, or in
#'     another version; the message names the host and its library paths.
#'     Also (with `kandu_error_part_failed`) when a worker of a
#'     multisession or cluster plan is gone while a task ran or was sent
#'     (its R process killed or out of memory): no further task is started,
#'     those in flight on the other workers finish (and with `checkpoint`
#'     are saved), and since future does not start a lost worker again the
#'     message says to set the plan anew with `future::plan()`.}
#'   \item{`kandu_error_part_failed`}{the future (on a batch scheduler,
#'     the job) of a part of [kandu_divide()] or of [predict.kandu_local()]
#'     failed; the condition carries the part in `part` and the original
#'     error in `parent`. Raised after every other part has finished.}
#'   \item{`kandu_error_part_memory`}{(also `kandu_error_part_failed`) the
#'     scheduler killed a part's job for going over its memory limit; the
#'     message names the part, its rows and the limit, and the condition
#'     carries `limit` and `need` (MB, kandu's request for the part).}
#'   \item{`kandu_message_checkpoint`}{a message (class `kandu_message`, as
#'     every message of kandu): [kandu_divide()] took the parts in `parts`
#'     from its `checkpoint` folder instead of fitting them again.}
#'   \item{`kandu_message_verbose`}{a message: with
#'     `kandu_control(verbose = TRUE)`, a fit's kernel storage before it
#'     starts, its pass and gap every few seconds, and how it ended.}
#'   \item{`kandu_warning_checkpoint`}{a warning: a file of the
#'     `checkpoint` folder of [kandu_divide()] could not be read or is not
#'     the part its name says (cut short, written over), so the part is
#'     fitted again and the file replaced; or a finished part could not be
#'     saved there. The condition carries `file`.}
#'   \item{`kandu_warning_convergence`}{a warning (class `kandu_warning`):
#'     the solver stopped at `max_iter` or without room to move before its
#'     stopping rule was met. The fit is returned and can be used or
#'     refined with a warm start.}
#'   \item{`kandu_warning_threads`}{a warning: `threads` asks for more
#'     threads than the cores this session may use.}
#'   \item{`kandu_warning_constant_column`}{a warning: with `scale = TRUE`
#'     a column of `x` (of a formula's feature matrix, for a fit from a
#'     formula) is constant and was left unscaled.}
#'   \item{`kandu_warning_formula_intercept`}{a warning: the formula
#'     removes the intercept (`- 1`, `+ 0`), which the model always has.}
#'   \item{`kandu_warning_suspicious_eps`}{a warning: `eps` is above 0 but
#'     below 0.5 (percent) and more than 90% of the training points became
#'     support vectors, as when e1071's absolute `epsilon = 0.1` is carried
#'     over to kandu's `eps`, which is in percent of each target.}
#'   \item{`kandu_warning_suspicious_cost`}{a warning: `C` was given as a
#'     number more than 100 times below what `C = "auto"` gives for the
#'     data and the kernel, and more than 90% of the training points lie
#'     outside their tube, as when an absolute cost such as e1071's
#'     `cost = 1` is used on targets in the thousands (kandu's `C` is in the
#'     units of `y` squared). The condition carries `C` and `auto`.}
#'   \item{`kandu_warning_suspicious_sigma`}{a warning: the RBF width
#'     `sigma` was given as a number more than 5 times below [sigma_est()]
#'     of the (scaled) training features, so a typical pair of rows has a
#'     kernel value below \eqn{e^{-25}} and the model generalises little,
#'     as when kernlab's or caret's `sigma` (a precision) is given as
#'     kandu's width; `rbf_kernel(gamma = )` takes the precision. The
#'     condition carries `sigma` and `sigma_est`.}
#'   \item{`kandu_warning_auto_width`}{a warning: [kernel_matrix()] of two
#'     different sets estimated the RBF width `"auto"` from `x` alone, so
#'     the kernel of new rows against training rows does not have the
#'     training kernel's width. The condition carries the resolved
#'     `kernel`.}
#'   \item{`kandu_warning_interval_infinite`, `kandu_warning_interval_nonpositive`}{
#'     warnings of `predict(interval = "prediction")`: too few calibration
#'     scores for a finite end at the level asked, or new rows predicted at
#'     or below 0 (see [kandu_intervals]).}
#'   \item{`kandu_warning_interval_scores`}{a warning: [kandu_tune()] was
#'     asked for adaptive CV+ scores that its folds cannot build, and uses
#'     relative ones.}
#'   \item{`kandu_warning_calibration_seen`}{a warning: many calibration
#'     rows given to [kandu_calibrate()] equal rows the fit was trained on.}
#'   \item{`kandu_message_grid_edge`}{a message: the best score of
#'     [kandu_tune()] sits on an edge of its grid; the condition carries
#'     `edges`.}
#' }
#'
#' @name kandu_conditions
#' @examples
#' res <- tryCatch(kandu(matrix(1:4, 2), c(1, -1)),
#'                 kandu_error = function(e) conditionMessage(e))
#' res
NULL

kandu_abort <- function(message, arg = NULL, class = "kandu_error_argument",
                        call = NULL, ...) {
  cnd <- structure(
    class = c(class, "kandu_error", "error", "condition"),
    list(message = message, call = call, arg = arg, ...)
  )
  stop(cnd)
}

kandu_warn <- function(message, class, ...) {
  cnd <- structure(
    class = c(class, "kandu_warning", "warning", "condition"),
    list(message = message, call = NULL, ...)
  )
  warning(cnd)
}

# A message of class `class` (and `kandu_message`), which callers can
# single out or silence by class; `...` are further fields of the condition.
kandu_inform <- function(message, class, ...) {
  cnd <- structure(
    class = c(class, "kandu_message", "message", "condition"),
    list(message = paste0(message, "\n"), call = NULL, ...)
  )
  message(cnd)
}

# Names for a message: each in backticks, separated by commas.
backticked <- function(v) paste0("`", v, "`", collapse = ", ")

# The formula methods hand their model matrix and response to the matrix
# code as `x` and `y`, which their caller never gave: while one runs
# (with_formula_given(), with the formula's `terms`), the messages of that
# code name the formula and its response instead (given_name()), and its
# conditions the argument `formula` (given_arg()).
given_state <- new.env(parent = emptyenv())
given_state$response <- NULL

with_formula_given <- function(expr, terms) {
  old <- given_state$response
  given_state$response <- response_label(terms)
  on.exit(given_state$response <- old)
  expr
}

# The response of a formula's terms as the caller wrote it, for messages.
response_label <- function(terms) {
  paste(deparse(attr(terms, "variables")[[2L]], width.cutoff = 500L), collapse = " ")
}

formula_given <- function() !is.null(given_state$response)

# What a message calls the features (`what` = "x") or the targets ("y").
given_name <- function(what) {
  if (!formula_given()) return(backticked(what))
  switch(what, x = "the feature matrix of `formula`",
         y = sprintf("the response %s of `formula`", backticked(given_state$response)))
}

given_arg <- function(what) if (formula_given()) "formula" else what

# A short printable form of a bad value for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.list(x) && !is.data.frame(x)) return(sprintf("a list of length %d", length(x)))
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), type_word(x)))
  # Arrays of other ranks, and objects with rows and columns that are not
  # base matrices (Matrix's classes), by their dimensions and class.
  if (length(dim(x)) > 0L) {
    what <- if (isS4(x) || is.object(x)) sprintf("%s object", class(x)[1L]) else
      sprintf("%s array", type_word(x))
    return(sprintf("a %s %s", paste(dim(x), collapse = " x "), what))
  }
  if (is.factor(x) && length(x) != 1L) return(sprintf("a factor of length %d", length(x)))
  if (length(x) == 0L) return(sprintf("an empty %s vector", type_word(x)))
  if (length(x) > 1L) {
    # A vector of a class (Date, difftime) by its class, not its storage.
    word <- if (is.object(x)) class(x)[1L] else type_word(x)
    return(sprintf("%s %s vector of length %d", if (grepl("^[aeiou]", word)) "an" else "a",
                   word, length(x)))
  }
  if (is.character(x)) return(sprintf("\"%s\"", x))
  if (is.factor(x)) return(sprintf("a factor (\"%s\")", as.character(x)))
  if (is.numeric(x) || is.logical(x)) return(format(x, digits = 7))
  sprintf("an object of type %s", typeof(x))
}

# The kind of values a vector holds, in words.
type_word <- function(x) {
  switch(typeof(x), double = "numeric", integer = "integer", logical = "logical",
         character = "character", complex = "complex", typeof(x))
}

is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && !is.factor(x)
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

is_whole <- function(x) is_number(x) && is.finite(x) && x == floor(x)

check_flag <- function(x, arg) {
  if (!is_flag(x)) {
    kandu_abort(sprintf("`%s` must be TRUE or FALSE, not %s", arg, describe_value(x)), arg)
  }
  x
}

check_positive <- function(x, arg, what = "a single positive number") {
  if (!is_number(x) || !is.finite(x) || x <= 0) {
    kandu_abort(sprintf("`%s` must be %s, not %s", arg, what, describe_value(x)), arg)
  }
  as.double(x)
}

check_whole_range <- function(x, arg, lo, hi) {
  if (!is_whole(x) || x < lo || x > hi) {
    kandu_abort(sprintf("`%s` must be a whole number in %s ... %s, not %s",
                        arg, format(lo, scientific = FALSE),
                        format(hi, scientific = FALSE), describe_value(x)), arg)
  }
  as.integer(x)
}

# Where the first offending entry of a vector or matrix sits, in words.
first_bad_position <- function(bad, dims = NULL, row_names = NULL, col_names = NULL) {
  k <- which(bad)[1L]
  if (is.null(dims)) {
    lab <- if (!is.null(row_names)) sprintf("\"%s\"", row_names[k]) else k
    return(list(index = k, text = sprintf("row %s", lab)))
  }
  r <- (k - 1L) %% dims[1L] + 1L
  cc <- (k - 1L) %/% dims[1L] + 1L
  rl <- if (!is.null(row_names)) sprintf("\"%s\"", row_names[r]) else r
  cl <- if (!is.null(col_names)) sprintf("`%s`", col_names[cc]) else cc
  list(index = k, text = sprintf("row %s, column %s", rl, cl))
}
