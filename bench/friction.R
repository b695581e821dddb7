# What a new user trips over, call by call: each call with what it prints
# (value, warning or error), to be run against two installed versions of
# the package and compared side by side.
# Usage: R_LIBS=<lib> Rscript bench/friction.R > out.txt
# bench/friction.md holds its output before and after the changes for the
# newcomer's findings.
suppressMessages(library(kandu))
source("bench/args.R")
check_args(commandArgs(trailingOnly = TRUE))
show <- function(label, expr) {
  cat(sprintf("\n### %s\n", label))
  ws <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      cat(sprintf("ERROR (%s): %s\n", class(e)[1L], conditionMessage(e)))
      invisible(NULL)
    }),
    warning = function(w) {
      ws <<- c(ws, sprintf("WARNING (%s): %s", class(w)[1L], conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  if (!is.null(value)) print(value)
  if (length(ws)) cat(ws, sep = "\n")
  invisible(value)
}
fit_facts <- function(fit, test_x = NULL, test_y = NULL) {
  out <- data.frame(C = signif(fit$C, 4), passes = fit$solver$iterations,
                    converged = fit$solver$converged, n_sv = length(fit$coefs), n = fit$n,
                    train_mape = round(fit$diagnostics$mape, 2),
                    coverage = round(fit$diagnostics$coverage, 3))
  if (!is.null(test_x)) {
    p <- predict(fit, test_x)
    out$heldout_mape <- round(100 * mean(abs(test_y - p) / test_y), 2)
  }
  out
}
boston <- MASS::Boston
dia <- read.csv(system.file("extdata", "diamonds_5000.csv.gz", package = "kandu"))

cat("## 1. C = \"auto\" and the kernel's scale\n")
show("kandu(medv ~ ., MASS::Boston, kernel = \"poly\")",
     fit_facts(kandu(medv ~ ., boston, kernel = "poly")))
set.seed(2)
i120 <- sample(506, 120)
show("poly_kernel(degree = 3) on 120 random rows of Boston (the other 386 held out)",
     fit_facts(kandu(medv ~ ., boston[i120, ], kernel = poly_kernel(degree = 3)),
               boston[-i120, ], boston$medv[-i120]))
set.seed(3)
x200 <- matrix(rnorm(400 * 200), 400)
y200 <- 10 * exp(0.3 * (x200[, 1] + x200[, 2] - x200[, 3])) * exp(rnorm(400, sd = 0.1))
show("kernel = \"linear\", 300 rows x 200 columns (held out 100)",
     fit_facts(kandu(x200[1:300, ], y200[1:300], kernel = "linear"),
               x200[301:400, ], y200[301:400]))
show("the same with the RBF kernel",
     fit_facts(kandu(x200[1:300, ], y200[1:300]), x200[301:400, ], y200[301:400]))

cat("\n## 2. Habits from e1071\n")
show("kandu(medv ~ ., boston[1:120, -4], eps = 0.1)",
     fit_facts(kandu(medv ~ ., boston[1:120, -4], eps = 0.1)))
show("kandu(price ~ ., diamonds[1:400, ], C = 1)",
     fit_facts(kandu(price ~ ., dia[1:400, ], C = 1)))
show("rbf_kernel(gamma = 0.1)", rbf_kernel(gamma = 0.1))

cat("\n## 4. predict() is as strict as kandu()\n")
fit <- kandu(mpg ~ wt + hp, data = mtcars)
show("predict(fit, mtcars[1:3, ], type = \"response\", se.fit = TRUE)",
     predict(fit, mtcars[1:3, ], type = "response", se.fit = TRUE))
show("predict(fit, new_data = mtcars[1:3, ])  (misspelt)",
     head(predict(fit, new_data = mtcars[1:3, ]), 4))
mfit <- kandu(as.matrix(mtcars[, c("wt", "hp")]), mtcars$mpg)
show("matrix fit, predict(mfit, data.frame(name = 'x', wt = 3, hp = 120))",
     predict(mfit, data.frame(name = "x", wt = 3, hp = 120)))
show("matrix fit, predict(mfit, c(wt = 3, hp = 120))", predict(mfit, c(wt = 3, hp = 120)))
show("formula fit, predict(fit, c(wt = 3, hp = 120))", predict(fit, c(wt = 3, hp = 120)))

cat("\n## 6. model.matrix()\n")
show("head(model.matrix(fit), 3)", head(model.matrix(fit), 3))

cat("\n## 7. sigma is a width; kernlab's sigma is a precision\n")
show("kandu(price ~ ., diamonds[1:1000, ], kernel = rbf_kernel(sigma = 0.1))  (a kernlab habit)",
     fit_facts(kandu(price ~ ., dia[1:1000, ], kernel = rbf_kernel(sigma = 0.1)),
               dia[4001:5000, ], dia$price[4001:5000]))

cat("\n## 8. A formula without intercept\n")
show("kandu(mpg ~ wt + hp - 1, mtcars)$b", kandu(mpg ~ wt + hp - 1, mtcars)$b)

cat("\n## 10. print() of a fit\n")
show("print(fit)", fit)
