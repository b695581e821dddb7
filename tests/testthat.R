library(testthat)
library(kandu)

test_check("kandu")
