// Host-facing fit function: shape checks, the option list read into a
// FitOptions record, the solver run on R's storage and the result list.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "binding/binding.h"

namespace {

// Index of the first element of opts named exactly key, or -1.
R_xlen_t find_option(const Rcpp::List& opts, const char* key) {
  SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
  if (Rf_isNull(names)) {
    return -1;
  }
  const R_xlen_t n = Rf_xlength(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), key) == 0) {
      return i;
    }
  }
  return -1;
}

// The solver needs each warm-start vector to be empty or to hold one value
// per sample; any other length is refused here, before the solver runs.
void check_warm_start_length(const std::vector<double>& values, const char* key,
                             std::int64_t n) {
  const std::int64_t len = static_cast<std::int64_t>(values.size());
  if (len != 0 && len != n) {
    Rcpp::stop("`" + std::string(key) +
               "` must be empty or have length N (= " + std::to_string(n) +
               "), not " + std::to_string(len));
  }
}

// Rates the solver did not measure are negative; R sees them as NA.
double rate_or_na(double rate) { return rate < 0.0 ? NA_REAL : rate; }

}  // namespace

void check_warm_starts(const kandu::FitOptions& options, std::int64_t n) {
  check_warm_start_length(options.alpha_init, "alpha_init", n);
  check_warm_start_length(options.alpha_star_init, "alpha_star_init", n);
}

std::vector<NamedElement> fit_result_elements(const kandu::FitResult& fit, bool trace) {
  // The counts are at most max_iter, an R integer, so narrowing keeps them.
  Rcpp::RObject delta_history;  // NULL unless traced
  Rcpp::RObject active_history;
  if (trace) {
    delta_history = Rcpp::NumericVector(fit.delta_history.begin(), fit.delta_history.end());
    active_history = Rcpp::IntegerVector(fit.active_history.begin(), fit.active_history.end());
  }
  return {
      {"alpha", Rcpp::NumericVector(fit.alpha.begin(), fit.alpha.end())},
      {"alpha_star", Rcpp::NumericVector(fit.alpha_star.begin(), fit.alpha_star.end())},
      {"b", Rcpp::wrap(fit.b)},
      {"converged", Rcpp::wrap(fit.converged)},
      {"iterations", Rcpp::wrap(static_cast<int>(fit.iterations))},
      {"joint_updates", Rcpp::wrap(static_cast<int>(fit.joint_updates))},
      {"k2_fallbacks", Rcpp::wrap(static_cast<int>(fit.k2_fallbacks))},
      {"decoupling_rate", Rcpp::wrap(rate_or_na(fit.decoupling_rate))},
      {"early_phase_decoupling_rate", Rcpp::wrap(rate_or_na(fit.early_phase_decoupling_rate))},
      {"late_phase_decoupling_rate", Rcpp::wrap(rate_or_na(fit.late_phase_decoupling_rate))},
      {"delta_history", delta_history},
      {"active_history", active_history}};
}

Rcpp::List named_list(const std::vector<NamedElement>& elements) {
  Rcpp::List out(elements.size());
  Rcpp::CharacterVector names(elements.size());
  for (std::size_t k = 0; k < elements.size(); ++k) {
    out[k] = elements[k].second;
    names[k] = elements[k].first;
  }
  out.attr("names") = names;
  return out;
}

bool has_option(const Rcpp::List& opts, const char* key) {
  const R_xlen_t index = find_option(opts, key);
  return index >= 0 && !Rf_isNull(VECTOR_ELT(opts, index));
}

// The scalar readers convert as Rcpp::as does: exactly one element, and
// logical, integer, double, complex and raw values coerced by R's rules (a
// double is truncated toward zero for an integer option; NA stays NA and
// counts as true for a logical one); other types fail with Rcpp's messages.
// The conversions are jump-safe, so that an R error raised by a coercion
// warning cannot skip the release of the options read so far.
double option_double(const Rcpp::List& opts, const char* key,
                     double fallback) {
  if (!has_option(opts, key)) {
    return fallback;
  }
  return binding::as_jump_safe<double>(
      VECTOR_ELT(opts, find_option(opts, key)));
}

int option_int(const Rcpp::List& opts, const char* key, int fallback) {
  if (!has_option(opts, key)) {
    return fallback;
  }
  return binding::as_jump_safe<int>(VECTOR_ELT(opts, find_option(opts, key)));
}

bool option_bool(const Rcpp::List& opts, const char* key, bool fallback) {
  if (!has_option(opts, key)) {
    return fallback;
  }
  return binding::as_jump_safe<bool>(
      VECTOR_ELT(opts, find_option(opts, key)));
}

std::string option_string(const Rcpp::List& opts, const char* key,
                          const std::string& fallback) {
  if (!has_option(opts, key)) {
    return fallback;
  }
  return binding::as_jump_safe<std::string>(
      VECTOR_ELT(opts, find_option(opts, key)));
}

// Coerced in R first and copied afterwards, so that no C++ vector is alive
// while R coerces.
std::vector<double> option_vector(const Rcpp::List& opts, const char* key) {
  if (!has_option(opts, key)) {
    return std::vector<double>();
  }
  Rcpp::Shield<SEXP> values(binding::cast_jump_safe<REALSXP>(
      VECTOR_ELT(opts, find_option(opts, key))));
  const double* first = REAL(values);
  return std::vector<double>(first, first + Rf_xlength(values));
}

// Reads the keys in a fixed order, so that of several malformed options the
// first in this order is the one reported.
kandu::FitOptions read_fit_options(const Rcpp::List& opts) {
  kandu::FitOptions o;
  o.C = option_double(opts, "C", 1.0);
  o.eps = option_double(opts, "eps", 0.1);
  o.tol = option_double(opts, "tol", 0.001);
  // Widened with sign extension: an NA integer becomes -2^31.
  o.max_iter = option_int(opts, "max_iter", 100000);
  o.n_check = option_int(opts, "n_check", -1);
  o.n_freeze = option_int(opts, "n_freeze", 5);
  o.block_k4_enabled = option_bool(opts, "block_k4_enabled", true);
  o.alpha_couple = option_double(opts, "alpha_couple", 0.5);
  o.warm_start_check = option_bool(opts, "warm_start_check", false);
  o.alpha_init = option_vector(opts, "alpha_init");
  o.alpha_star_init = option_vector(opts, "alpha_star_init");
  o.trace = option_bool(opts, "trace", false);
  return o;
}

Rcpp::List kandu_smo_fit_rcpp(const Rcpp::NumericMatrix& Omega,
                              const Rcpp::NumericVector& y,
                              const Rcpp::List& opts) {
  const std::int64_t n = Omega.nrow();
  if (Omega.ncol() != n) {
    Rcpp::stop("Omega must be square (N x N)");
  }
  if (static_cast<std::int64_t>(y.size()) != n) {
    Rcpp::stop("length(y) must equal nrow(Omega)");
  }
  const kandu::FitOptions options = read_fit_options(opts);
  check_warm_starts(options, n);

  const kandu::FitResult fit =
      kandu::smo_fit(Omega.begin(), n, y.begin(), options);

  // The R objects are made only now that the solver has finished.
  return named_list(fit_result_elements(fit, options.trace));
}
