# The tuning panel's data sets and their fixed splits, shared by
# bench/panel.R and bench/panel-rules.R. Each set: a data frame without
# missing values in the columns used, and the formula. Rows are split with
# set.seed(101) (or another `seed`) and a 75 % training sample; sets with more training rows
# than `panel_train_cap` train (every method) on a fixed sample of that
# many of them (set.seed(102)) and are scored on every held-out row.

panel_train_cap <- 2000L

# Option --name=value among the script's arguments `args`: its value,
# TRUE for a bare --name, `default` when absent.
opt <- function(name, default = NULL) {
  hit <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  v <- sub(sprintf("^--%s=?", name), "", hit[1L])
  if (v == "") TRUE else v
}

need <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("package %s is missing", pkg))
}
from_pkg <- function(name, pkg) {
  need(pkg)
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  get(name, envir = e)
}
panel_sets <- list(
  Boston = function() list(data = from_pkg("Boston", "MASS"), formula = medv ~ .),
  cpus = function() list(data = from_pkg("cpus", "MASS"),
                         formula = perf ~ syct + mmin + mmax + cach + chmin + chmax),
  Cars93 = function() list(data = from_pkg("Cars93", "MASS"),
                           formula = Price ~ MPG.city + MPG.highway + EngineSize + Horsepower +
                             RPM + Weight + Length + Wheelbase + Width + Origin),
  birthwt = function() list(data = from_pkg("birthwt", "MASS"),
                            formula = bwt ~ age + lwt + race + smoke + ptl + ht + ui + ftv),
  CPS1985 = function() list(data = from_pkg("CPS1985", "AER"), formula = wage ~ .),
  HousePrices = function() list(data = from_pkg("HousePrices", "AER"), formula = price ~ .),
  Journals = function() list(data = from_pkg("Journals", "AER"),
                             formula = subs ~ price + pages + charpp + citations +
                               foundingyear + society),
  CASchools = function() list(data = from_pkg("CASchools", "AER"),
                              formula = read ~ students + teachers + calworks + lunch +
                                computer + expenditure + income + english),
  PSID1982 = function() list(data = from_pkg("PSID1982", "AER"), formula = wage ~ .),
  CPS1988 = function() list(data = from_pkg("CPS1988", "AER"), formula = wage ~ .),
  Salaries = function() list(data = from_pkg("Salaries", "carData"), formula = salary ~ .),
  Prestige = function() list(data = from_pkg("Prestige", "carData"),
                             formula = income ~ education + women + prestige + type),
  UN = function() list(data = from_pkg("UN", "carData"),
                       formula = infantMortality ~ region + group + fertility + ppgdp +
                         lifeExpF + pctUrban),
  SLID = function() list(data = from_pkg("SLID", "carData"), formula = wages ~ .),
  mpg = function() {
    need("ggplot2")
    list(data = as.data.frame(ggplot2::mpg), formula = hwy ~ displ + year + cyl + drv + class)
  },
  diamonds = function() {
    need("ggplot2")
    d <- as.data.frame(ggplot2::diamonds)
    for (v in c("cut", "color", "clarity")) d[[v]] <- factor(d[[v]], ordered = FALSE)
    list(data = d, formula = price ~ .)
  },
  airquality = function() list(data = datasets::airquality,
                               formula = Ozone ~ Solar.R + Wind + Temp + Month),
  ChickWeight = function() {
    d <- as.data.frame(datasets::ChickWeight)
    d$Diet <- factor(d$Diet, ordered = FALSE)
    list(data = d[, c("weight", "Time", "Diet")], formula = weight ~ Time + Diet)
  }
)

prepare_set <- function(name, seed = 101L) {
  s <- panel_sets[[name]]()
  d <- as.data.frame(s$data)
  vars <- all.vars(s$formula)
  if (!("." %in% vars)) d <- d[, vars, drop = FALSE]
  d <- d[stats::complete.cases(d), , drop = FALSE]
  rownames(d) <- NULL
  set.seed(seed)
  tr <- sort(sample(nrow(d), round(0.75 * nrow(d))))
  te <- setdiff(seq_len(nrow(d)), tr)
  if (length(tr) > panel_train_cap) {
    set.seed(102)
    tr <- sort(sample(tr, panel_train_cap))
  }
  response <- all.vars(s$formula)[1L]
  list(name = name, formula = s$formula, response = response, n_rows = nrow(d),
       train = d[tr, , drop = FALSE], test = d[te, , drop = FALSE])
}

panel_mape <- function(y, p) 100 * mean(abs(y - p) / y)
