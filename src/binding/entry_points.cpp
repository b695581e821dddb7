// The four .Call entry points, in the shape Rcpp's attribute compiler
// generates: convert the R arguments, call the host-facing function, return
// its result.
//
// None of them opens an Rcpp::RNGScope (the shape of `rng = false`): the
// native code draws no random numbers, and the scope's PutRNGstate() would
// create .Random.seed, seeded from the clock, in a session that has none,
// which a future on a worker then reports as random numbers it did not ask
// for. The other entry points (kernel_entry.cpp, fit_source_entry.cpp)
// follow this one.
//
// Why every wrapper catches everything: a C++ exception must never unwind
// through R's C frames, and an R error (a long jump) must never jump over
// live C++ objects. BEGIN_RCPP/END_RCPP catch every exception (ours from
// Rcpp::stop, Rcpp's conversion errors, std::length_error and
// std::bad_alloc from the solver, anything else) and an R error caught while
// Rcpp evaluated R code; they destroy the C++ objects of the call first and
// only then raise the R error or resume the jump. For the same reason the
// arguments are coerced through binding::cast_jump_safe and
// binding::ScalarInput rather than directly by Rcpp: R's coercion can raise
// an R error (a warning turned into one), and inside Rcpp's own conversion
// it would jump over the arguments converted so far, whose protection from
// R's garbage collector would then never be released.
#include "binding/binding.h"

RcppExport SEXP _kandu_kernel_rbf_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                      SEXP sigmaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X1(
      binding::cast_jump_safe<REALSXP>(X1SEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X2(
      binding::cast_jump_safe<REALSXP>(X2SEXP));
  binding::ScalarInput<double> sigma(sigmaSEXP);
  rcpp_result_gen = Rcpp::wrap(kernel_rbf_cpp(X1, X2, sigma));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kandu_kernel_linear_cpp(SEXP X1SEXP, SEXP X2SEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X1(
      binding::cast_jump_safe<REALSXP>(X1SEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X2(
      binding::cast_jump_safe<REALSXP>(X2SEXP));
  rcpp_result_gen = Rcpp::wrap(kernel_linear_cpp(X1, X2));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kandu_kernel_poly_cpp(SEXP X1SEXP, SEXP X2SEXP,
                                       SEXP offsetSEXP, SEXP degreeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X1(
      binding::cast_jump_safe<REALSXP>(X1SEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X2(
      binding::cast_jump_safe<REALSXP>(X2SEXP));
  binding::ScalarInput<double> offset(offsetSEXP);
  binding::ScalarInput<int> degree(degreeSEXP);
  // Scalars convert when they are read. Read degree before offset here
  // rather than inside the call's argument list, whose evaluation order the
  // compiler chooses, so that a call with two bad scalars always reports
  // the degree.
  const int degree_value = degree;
  const double offset_value = offset;
  rcpp_result_gen =
      Rcpp::wrap(kernel_poly_cpp(X1, X2, offset_value, degree_value));
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kandu_kandu_smo_fit_rcpp(SEXP OmegaSEXP, SEXP ySEXP,
                                          SEXP optsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type Omega(
      binding::cast_jump_safe<REALSXP>(OmegaSEXP));
  Rcpp::traits::input_parameter<const Rcpp::NumericVector&>::type y(
      binding::cast_jump_safe<REALSXP>(ySEXP));
  // A list is used as it is; anything else goes through as.list, which
  // Rcpp already evaluates under unwind protection.
  Rcpp::traits::input_parameter<const Rcpp::List&>::type opts(optsSEXP);
  rcpp_result_gen = Rcpp::wrap(kandu_smo_fit_rcpp(Omega, y, opts));
  return rcpp_result_gen;
  END_RCPP
}
