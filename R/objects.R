# Fits, tuning results and local models arrive at their methods from
# readRDS() of another session or another build of kandu, from a worker of a
# future plan, or edited by hand. check_object() looks once at the fields
# the methods read, so that one a build did not write, or that was changed
# into something no fit makes, is a kandu_error naming the object instead of
# an error from deep inside (a NULL where a number was meant) or, worse, a
# prediction of other numbers. Fields that later builds added and that the
# methods can do without (the frame key of a fit with `model = FALSE`, the
# support vectors' kernel diagonal of a kernel-matrix fit, the merge rule and
# the folds' difficulty map of a CV+ calibration) are not asked for. The
# checks read lengths and types, never the values of large fields, so they
# cost nothing beside a prediction. Fields are read by their exact names:
# `$` takes a prefix of another field (the `n` of a tuning result that lacks
# it would be its `n_folds`).
check_object <- function(object, arg = "object") {
  what <- if (inherits(object, "kandu_tune")) "kandu_tune() result" else
    if (inherits(object, "kandu_local")) "local model of kandu_divide()" else "kandu fit"
  problem <- if (!is.list(object)) sprintf("it is %s, not a list", describe_value(unclass(object)))
    else if (inherits(object, "kandu_tune")) tune_object_problem(object)
    else if (inherits(object, "kandu_local")) local_object_problem(object)
    else fit_object_problem(object)
  if (!is.null(problem)) {
    kandu_abort(sprintf(paste0("`%s` is not a %s that this kandu can use: %s. It was made by ",
                               "another build of kandu, or changed after fitting (the fields ",
                               "of a fit belong together); refit it with this kandu"),
                        arg, what, problem), arg,
                class = c("kandu_error_object", "kandu_error_argument"))
  }
  invisible(object)
}

# ---- what each kind of object must hold -----------------------------------

# The first field of a kandu fit (or a part of a local model) that is
# missing or does not fit the others, in words; NULL when there is none.
fit_object_problem <- function(fit) {
  n <- fit[["n"]]
  if (!is_whole(n) || n < 1) return(field_problem("n", "the number of training rows"))
  for (f in c("y", "fitted.values", "alpha", "alpha_star")) {
    if (!is_double_vector(fit[[f]], n)) return(field_problem(f, sprintf("%d numbers", n)))
  }
  if (!is_double_vector(fit[["coefs"]])) return(field_problem("coefs", "numbers"))
  n_sv <- length(fit[["coefs"]])
  if (!(is.numeric(fit[["sv_index"]]) && length(fit[["sv_index"]]) == n_sv)) {
    return(field_problem("sv_index", sprintf("one row number per coefficient (%d)", n_sv)))
  }
  if (!is_number(fit[["b"]]) || !is.finite(fit[["b"]])) return(field_problem("b", "a finite intercept"))
  if (!is_number(fit[["C"]]) || !(fit[["C"]] > 0)) return(field_problem("C", "a positive cost"))
  if (!is_number(fit[["eps"]]) || !(fit[["eps"]] >= 0 && fit[["eps"]] < 100)) {
    return(field_problem("eps", "a tube in [0, 100) percent"))
  }
  if (!is.null(fit[["weights"]]) && !is_double_vector(fit[["weights"]], n)) {
    return(field_problem("weights", sprintf("NULL or %d weights", n)))
  }
  ctl <- fit[["control"]]
  if (!is.list(ctl) || !is_number(ctl[["tol"]]) || !is_number(ctl[["max_iter"]]) ||
      !(is.null(ctl[["threads"]]) || (is_whole(ctl[["threads"]]) && ctl[["threads"]] >= 1))) {
    return(field_problem("control", "the fit's kandu_control() settings"))
  }
  if (!is_flag(fit[["C_auto"]])) return(field_problem("C_auto", "TRUE or FALSE"))
  if (!has_fields(fit[["solver"]], solver_fields) || !is_flag(fit[["solver"]][["converged"]]) ||
      !is_number(fit[["solver"]][["iterations"]])) {
    return(field_problem("solver", "the record the solver made"))
  }
  if (!has_fields(fit[["diagnostics"]], c("mape", "coverage"))) {
    return(field_problem("diagnostics", "the training MAPE and coverage"))
  }
  if (!has_fields(fit, "n_features")) return(field_problem("n_features", "the number of features"))
  if (!is.numeric(fit[["time"]])) return(field_problem("time", "the seconds the fit took"))
  problem <- kernel_object_problem(fit[["kernel"]])
  if (!is.null(problem)) return(problem)
  if (identical(fit[["kernel"]][["type"]], "precomputed")) {
    if (n_sv > 0L && !(min(fit[["sv_index"]]) >= 1 && max(fit[["sv_index"]]) <= n)) {
      return(field_problem("sv_index", sprintf("row numbers in 1 ... %d", n)))
    }
  } else {
    p <- fit[["n_features"]]
    if (!is_whole(p) || p < 1) return(field_problem("n_features", "the number of features"))
    if (!is_feature_matrix(fit[["SV"]], n_sv, p)) {
      return(field_problem("SV", sprintf("a %d x %d matrix of the support vectors", n_sv, p)))
    }
    problem <- scaling_problem(fit[["scaling"]], p)
    if (!is.null(problem)) return(problem)
  }
  if (inherits(fit, "kandu_exact") &&
      !(has_fields(fit[["divide"]], divide_fields) && is.data.frame(fit[["divide"]][["part_table"]]))) {
    return(field_problem("divide", "the record of the local fits it started from"))
  }
  conformal_problem(fit[["conformal"]], fit[["kernel"]])
}

tune_object_problem <- function(tune) {
  if (!is.data.frame(tune[["results"]])) return(field_problem("results", "the grid's scores"))
  if (!is_whole(tune[["n"]]) || tune[["n"]] < 1) return(field_problem("n", "the number of rows"))
  if (!is.list(tune[["folds"]])) return(field_problem("folds", "the folds' rows"))
  lacking <- setdiff(tune_fields, names(tune))
  if (length(lacking)) return(field_problem(lacking[1L], "the record the search made"))
  if (!is.null(tune[["ensemble_fits"]]) && is.null(tune[["ensemble"]])) {
    return(field_problem("ensemble", "the weights of `ensemble_fits`"))
  }
  fit <- tune[["fit"]]
  if (is.null(fit)) {
    # Without a refit (refit = FALSE) there are no members' refits either.
    if (!is.null(tune[["ensemble_fits"]])) return(field_problem("fit", "the refit of `ensemble_fits`"))
    return(NULL)
  }
  if (!inherits(fit, "kandu")) return(field_problem("fit", "NULL or the refit, a kandu fit"))
  problem <- fit_object_problem(fit)
  if (!is.null(problem)) return(paste("its refit `fit`:", problem))
  if (!is.null(tune[["ensemble"]])) {
    if (!(is.numeric(tune[["ensemble"]][["gain"]]) && length(tune[["ensemble"]][["gain"]]) == 1L)) return(field_problem("ensemble", "the average's record"))
    m <- length(tune[["ensemble"]][["members"]][["weight"]])
    fits <- tune[["ensemble_fits"]]
    if (m < 1L || !is.list(fits) || length(fits) != m) {
      return(field_problem("ensemble_fits", sprintf(paste0("one refit per member of the average ",
                                                           "(`ensemble$members`, %d)"), m)))
    }
    for (k in seq_len(m)) {
      problem <- if (inherits(fits[[k]], "kandu")) fit_object_problem(fits[[k]]) else "not a fit"
      if (!is.null(problem)) return(sprintf("its member `ensemble_fits[[%d]]`: %s", k, problem))
    }
  }
  conformal_problem(tune[["conformal"]], fit[["kernel"]])
}

local_object_problem <- function(model) {
  n <- model[["n"]]
  if (!is_whole(n) || n < 1) return(field_problem("n", "the number of training rows"))
  for (f in c("y", "fitted.values")) {
    if (!is_double_vector(model[[f]], n)) return(field_problem(f, sprintf("%d numbers", n)))
  }
  if (!(is.numeric(model[["assignment"]]) && length(model[["assignment"]]) == n)) {
    return(field_problem("assignment", sprintf("the part of each of the %d rows", n)))
  }
  if (!is_number(model[["C"]]) || !is_number(model[["eps"]]) || !is_flag(model[["C_auto"]])) {
    return(field_problem(if (!is_number(model[["C"]])) "C" else if (!is_number(model[["eps"]])) "eps"
                         else "C_auto", "the value the parts were fitted with"))
  }
  if (!is.data.frame(model[["part_table"]]) || !has_fields(model[["diagnostics"]], c("mape", "coverage"))) {
    return(field_problem(if (is.data.frame(model[["part_table"]])) "diagnostics" else "part_table",
                         "the record the fit made"))
  }
  lacking <- setdiff(local_fields, names(model))
  if (length(lacking)) return(field_problem(lacking[1L], "the record the division made"))
  parts <- model[["parts"]]
  if (!is.list(parts) || length(parts) < 1L) return(field_problem("parts", "the parts' fits"))
  for (j in seq_along(parts)) {
    problem <- if (is.list(parts[[j]])) fit_object_problem(parts[[j]]) else "not a fit"
    if (!is.null(problem)) return(sprintf("its part `parts[[%d]]`: %s", j, problem))
  }
  p <- model[["n_features"]]
  if (!is_whole(p) || p < 1) return(field_problem("n_features", "the number of features"))
  if (!is_feature_matrix(model[["centres"]], NULL, p)) {
    return(field_problem("centres", sprintf("a matrix of the parts' centres with %d columns", p)))
  }
  cp <- model[["centre_part"]]
  if (!(is.numeric(cp) && length(cp) == nrow(model[["centres"]]) && all(cp %in% seq_along(parts)))) {
    return(field_problem("centre_part", sprintf("the part (1 ... %d) of each centre",
                                                length(parts))))
  }
  problem <- kernel_object_problem(model[["kernel"]])
  if (!is.null(problem)) return(problem)
  problem <- scaling_problem(model[["scaling"]], p)
  if (!is.null(problem)) return(problem)
  conformal_problem(model[["conformal"]], model[["kernel"]])
}

# A calibration of intervals (NULL for none): its scores and groups, and the
# fold models and difficulty models of CV+ that go with them.
conformal_problem <- function(conf, kernel) {
  if (is.null(conf)) return(NULL)
  bad <- function(what) field_problem("conformal", paste("a calibration", what))
  if (!is.list(conf) || !(identical(conf[["method"]], "cv+") || identical(conf[["method"]], "split"))) {
    return(bad("of method \"cv+\" or \"split\""))
  }
  n <- conf[["n"]]
  if (!is_whole(n) || n < 1) return(bad("with its number of scores `n`"))
  if (!is_double_vector(conf[["y"]], n) || !is_double_vector(conf[["f"]], n) ||
      !(is.numeric(conf[["group"]]) && length(conf[["group"]]) == n)) {
    return(bad(sprintf("with %d targets `y`, predictions `f` and groups `group`", n)))
  }
  if (!is.null(conf[["merge"]]) && !(is.character(conf[["merge"]]) && length(conf[["merge"]]) == 1L &&
                                conf[["merge"]] %in% c("auto", "median", "pooled"))) {
    return(bad("whose `merge` is \"auto\", \"median\" or \"pooled\""))
  }
  if (identical(conf[["method"]], "cv+") != !is.null(conf[["models"]])) {
    return(bad("with fold models `models` for CV+ and none for split calibration"))
  }
  # Adaptive scores have both their difficulties and the models that made them.
  if (is.null(conf[["sigma"]]) != is.null(conf[["difficulty"]])) {
    return(bad("with both or neither of `sigma` and `difficulty`"))
  }
  G <- if (is.null(conf[["models"]])) 1L else length(conf[["models"]])
  if (!is.null(conf[["models"]]) && (!is.list(conf[["models"]]) || G < 1L)) return(bad("with its fold models"))
  # (A split calibration's groups are the parts of a local model.)
  if (!is.null(conf[["models"]]) && any(conf[["group"]] < 1L | conf[["group"]] > G, na.rm = TRUE)) {
    return(bad(sprintf("whose groups are in 1 ... %d", G)))
  }
  if (!is.null(conf[["sigma"]])) {
    if (!is_double_vector(conf[["sigma"]], n) || !is.list(conf[["difficulty"]])) {
      return(bad(sprintf("with %d difficulties `sigma` and their models `difficulty`", n)))
    }
    # CV+ takes one difficulty model per fold model: the map names it when
    # folds share them.
    if (!is.null(conf[["models"]])) {
      map <- conf[["fold_difficulty_model"]]
      ok <- if (is.null(map)) length(conf[["difficulty"]]) == G else
        is.numeric(map) && length(map) == G && all(map %in% seq_along(conf[["difficulty"]]))
      if (!ok) {
        return(bad(sprintf(paste0("with a difficulty model for each of its %d fold models ",
                                  "(`difficulty`, `fold_difficulty_model`)"), G)))
      }
    }
  }
  NULL
}

kernel_object_problem <- function(kernel) {
  if (!inherits(kernel, "kandu_kernel") || !is.character(kernel[["type"]]) ||
      length(kernel[["type"]]) != 1L || !(kernel[["type"]] %in% names(kernel_types))) {
    return(field_problem("kernel", "a kernel made by rbf_kernel(), poly_kernel() or linear_kernel()"))
  }
  if (identical(kernel[["type"]], "precomputed")) return(NULL)
  # The constructor's own checks, and a width that was resolved at the fit.
  msg <- tryCatch({
    check_kernel_object(kernel)
    NULL
  }, kandu_error = function(e) conditionMessage(e))
  if (is.null(msg) && identical(kernel_width(kernel), "auto")) msg <- "its width is still \"auto\""
  if (!is.null(msg)) return(sprintf("its `kernel` is not one a fit makes (%s)", msg))
  NULL
}

scaling_problem <- function(scaling, p) {
  if (is.null(scaling)) return(NULL)
  if (!is.list(scaling) || !is_double_vector(scaling[["center"]], p) ||
      !is_double_vector(scaling[["scale"]], p)) {
    return(field_problem("scaling", sprintf("NULL or the centre and scale of the %d features", p)))
  }
  NULL
}

# The fields of a fit's solver record, of a tuning result, a local model and
# an exact fit's division that print(), summary() and glance() read.
solver_fields <- c("method", "converged", "iterations", "joint_updates", "k2_fallbacks",
                   "decoupling_rate", "early_phase_decoupling_rate", "late_phase_decoupling_rate")
tune_fields <- c("best", "lowest", "fold_results", "metric", "rule", "kernel", "grid", "edges",
                 "n_folds", "repeats", "scale", "control", "warm_start", "workers", "time")
local_fields <- c("k", "k_requested", "partition", "workers", "time", "control")
divide_fields <- c("k", "k_requested", "partition", "part_table", "time", "workers",
                   "global_passes")

# A list with every one of `fields` (by their exact names, not a prefix).
has_fields <- function(x, fields) is.list(x) && all(fields %in% names(x))

field_problem <- function(field, should) {
  sprintf("its `%s` is missing or is not %s", field, should)
}

is_double_vector <- function(v, n = NULL) {
  is.numeric(v) && is.null(dim(v)) && !is.factor(v) && (is.null(n) || length(v) == n)
}

is_feature_matrix <- function(M, rows, cols) {
  is.matrix(M) && is.numeric(M) && ncol(M) == cols && (is.null(rows) || nrow(M) == rows)
}
