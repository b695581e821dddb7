// Host-facing memory reports: the room each memory limit leaves this
// process, and a fit's footprint besides its kernel.
#include <cmath>
#include <cstdint>
#include <string>

#include "binding/binding.h"
#include "memory/fit_footprint.h"
#include "solver/working_set.h"
#include "memory/memory_room.h"

namespace {

// Infinity and finite values pass through unchanged. R's NA_real_ is itself a NaN, so an NA given
// here stays NA.
double na_for_nan(double x) { return std::isnan(x) ? NA_REAL : x; }

}  // namespace

// Each field goes through na_for_nan, so a limit that memory_room gives as NaN shows up in R as NA
// under its own name.
Rcpp::NumericVector memory_sources_cpp(const std::string& proc_root,
                                       const std::string& cgroup_root) {
  const kandu::MemoryRoom r = kandu::memory_room(proc_root, cgroup_root);
  return Rcpp::NumericVector::create(
      Rcpp::Named("available") = na_for_nan(r.available),
      Rcpp::Named("cgroup") = na_for_nan(r.cgroup),
      Rcpp::Named("address_space") = na_for_nan(r.address_space),
      Rcpp::Named("data") = na_for_nan(r.data));
}

// Unlike in memory_sources_cpp, the three values go to R as they are, without the step from NaN to
// NA.
Rcpp::NumericVector thread_reservation_cpp(const std::string& proc_root) {
  const kandu::ThreadReservation r = kandu::thread_reservation(proc_root);
  return Rcpp::NumericVector::create(Rcpp::Named("stack") = r.stack,
                                     Rcpp::Named("arena") = r.arena,
                                     Rcpp::Named("free_arenas") = r.free_arenas);
}

// The counts come in as doubles, which can hold values beyond the 2^31 - 1 of an R integer.
Rcpp::NumericVector fit_footprint_cpp(double n, double p, double max_iter, bool trace,
                                      const std::string& storage, const std::string& solver,
                                      double set_size) {
  // The negated comparisons also catch NaN, and so R's NA, because NaN >= 0 is false. With all
  // three known to be non-negative, infinities cannot cancel, so one test of the sum finds an
  // infinite count. This has to come before count(), since converting NaN or infinity to an
  // integer is undefined.
  if (!(n >= 0) || !(p >= 0) || !(max_iter >= 0) || !std::isfinite(n + p + max_iter)) {
    Rcpp::stop("`n`, `p` and `max_iter` must be finite counts >= 0");
  }
  // The call below only compares with "on-demand", so without this check a misspelled storage
  // would be taken as dense.
  if (storage != "dense" && storage != "on-demand") {
    Rcpp::stop("`storage` must be \"dense\" or \"on-demand\"");
  }
  // Likewise, any solver other than "working-set" would be counted as pairs.
  if (solver != "pairs" && solver != "working-set") {
    Rcpp::stop("`solver` must be \"pairs\" or \"working-set\"");
  }
  if (!(set_size >= 0) || !std::isfinite(set_size)) {
    Rcpp::stop("`set_size` must be a finite count >= 0");
  }
  // Counts beyond 2^62 are clamped: no fit comes near them.
  auto count = [](double x) {
    // The cast drops fractions, so 2.7 becomes 2, while 1e19, too large for 64 bits, becomes
    // 4.6e18.
    return x >= 4.6e18 ? static_cast<std::int64_t>(4.6e18) : static_cast<std::int64_t>(x);
  };
  const kandu::FitFootprint f =
      kandu::fit_footprint(count(n), count(p), count(max_iter), trace, storage == "on-demand",
                           solver == "working-set",
                           set_size > 0 ? count(set_size) : 0);
  // The column count is an integer and is cast because an R numeric vector holds doubles.
  return Rcpp::NumericVector::create(
      Rcpp::Named("pinned_columns") = static_cast<double>(f.pinned_columns),
      Rcpp::Named("own_bytes") = f.own_bytes);
}

// The .Call entry points, in the shape of the others (see entry_points.cpp
// for why they catch everything and convert jump-safe).
RcppExport SEXP _kandu_memory_sources_cpp(SEXP proc_rootSEXP, SEXP cgroup_rootSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const std::string proc_root = binding::as_jump_safe<std::string>(proc_rootSEXP);
  const std::string cgroup_root = binding::as_jump_safe<std::string>(cgroup_rootSEXP);
  // The RObject keeps the result protected from R's garbage collector until it is returned.
  rcpp_result_gen = memory_sources_cpp(proc_root, cgroup_root);
  return rcpp_result_gen;
  END_RCPP
}

RcppExport SEXP _kandu_thread_reservation_cpp(SEXP proc_rootSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const std::string proc_root = binding::as_jump_safe<std::string>(proc_rootSEXP);
  rcpp_result_gen = thread_reservation_cpp(proc_root);
  return rcpp_result_gen;
  END_RCPP
}

// The number of parameters must match the 7 given for this routine in init.cpp's table.
RcppExport SEXP _kandu_fit_footprint_cpp(SEXP nSEXP, SEXP pSEXP, SEXP max_iterSEXP,
                                         SEXP traceSEXP, SEXP storageSEXP, SEXP solverSEXP,
                                         SEXP set_sizeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  const double n = binding::as_jump_safe<double>(nSEXP);
  const double p = binding::as_jump_safe<double>(pSEXP);
  const double max_iter = binding::as_jump_safe<double>(max_iterSEXP);
  const bool trace = binding::as_jump_safe<bool>(traceSEXP);
  const std::string storage = binding::as_jump_safe<std::string>(storageSEXP);
  const std::string solver = binding::as_jump_safe<std::string>(solverSEXP);
  const double set_size = binding::as_jump_safe<double>(set_sizeSEXP);
  rcpp_result_gen = fit_footprint_cpp(n, p, max_iter, trace, storage, solver, set_size);
  return rcpp_result_gen;
  END_RCPP
}
