// Small builders and checks shared by the solver tests.
#ifndef KANDU_TESTS_TEST_UTIL_H
#define KANDU_TESTS_TEST_UTIL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/kernels.h"
#include "solver/smo.h"

namespace kandu_test {

// A fixed LCG in [0, 1), the same everywhere.
struct Lcg {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// n x p features in [-1, 1] (column-major, from the LCG) and positive
// targets that depend on them, so that fits have structure.
struct FeatureData {
  std::int64_t n = 0, p = 0;
  std::vector<double> x;
  std::vector<double> y;
};

inline FeatureData make_feature_data(std::int64_t n, std::int64_t p, std::uint64_t seed) {
  FeatureData d;
  d.n = n;
  d.p = p;
  d.x.resize(static_cast<std::size_t>(n * p));
  d.y.resize(static_cast<std::size_t>(n));
  Lcg rng{seed};
  for (std::int64_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (std::int64_t c = 0; c < p; ++c) {
      const double v = 2.0 * rng.next() - 1.0;
      d.x[static_cast<std::size_t>(r + c * n)] = v;
      s += v * static_cast<double>(c + 1);
    }
    d.y[static_cast<std::size_t>(r)] = 20.0 * std::exp(0.3 * s) * (0.9 + 0.2 * rng.next());
  }
  return d;
}

// Bytes of `columns` kernel columns of n rows.
inline std::uint64_t column_bytes(std::int64_t n, std::int64_t columns) {
  return static_cast<std::uint64_t>(n * columns) * sizeof(double);
}

// A problem: column-major N x N kernel matrix and N positive targets.
struct Problem {
  std::int64_t n = 0;
  std::vector<double> omega;
  std::vector<double> y;
  const double* K() const { return omega.data(); }
};

// Row-major features (n x p) are turned into the column-major layout the
// kernels take, and into an RBF kernel matrix of the rows with themselves.
inline Problem rbf_problem(const std::vector<std::vector<double>>& rows,
                           std::vector<double> y, double sigma) {
  Problem pb;
  pb.n = static_cast<std::int64_t>(rows.size());
  const std::int64_t p = pb.n ? static_cast<std::int64_t>(rows[0].size()) : 0;
  std::vector<double> x(static_cast<std::size_t>(pb.n * p));
  for (std::int64_t r = 0; r < pb.n; ++r)
    for (std::int64_t c = 0; c < p; ++c) x[r + c * pb.n] = rows[r][c];
  pb.omega.assign(static_cast<std::size_t>(pb.n * pb.n), 0.0);
  kandu::kernel_rbf(x.data(), x.data(), pb.n, pb.n, p, sigma, pb.omega.data());
  pb.y = std::move(y);
  return pb;
}

// A deterministic pseudo-random problem (LCG, no library RNG so the data is
// the same everywhere): n points in p dimensions, targets in [lo, hi].
inline Problem synthetic_problem(std::int64_t n, std::int64_t p, double sigma,
                                 double lo, double hi, std::uint64_t seed = 7) {
  std::uint64_t state = seed;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(n),
                                        std::vector<double>(static_cast<std::size_t>(p)));
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (std::int64_t c = 0; c < p; ++c) {
      rows[r][c] = 2.0 * next() - 1.0;
      s += rows[r][c];
    }
    // Targets depend on the features plus noise, so the fit has structure.
    const double u = 0.5 + 0.25 * s / static_cast<double>(p) + 0.25 * next();
    y[r] = lo + (hi - lo) * std::min(1.0, std::max(0.0, u));
  }
  return rbf_problem(rows, std::move(y), sigma);
}

// First n_rows of a diamonds CSV (features scaled, price last). Empty when
// the file is missing.
inline bool read_diamonds(const std::string& path, std::int64_t n_rows,
                          std::vector<std::vector<double>>* rows,
                          std::vector<double>* price) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // header
  while (static_cast<std::int64_t>(rows->size()) < n_rows && std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::vector<double> v;
    while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
    price->push_back(v.back());
    v.pop_back();
    rows->push_back(v);
  }
  return static_cast<std::int64_t>(rows->size()) == n_rows;
}

// f = Omega (alpha - alpha_star), summed in extended precision.
inline std::vector<double> decision_values(const Problem& pb, const kandu::FitResult& r) {
  std::vector<double> f(static_cast<std::size_t>(pb.n));
  for (std::int64_t i = 0; i < pb.n; ++i) {
    long double s = 0.0L;
    for (std::int64_t k = 0; k < pb.n; ++k)
      s += static_cast<long double>(pb.omega[i + k * pb.n]) * (r.alpha[k] - r.alpha_star[k]);
    f[i] = static_cast<double>(s);
  }
  return f;
}

// 1/2 (a - a*)' K (a - a*) - sum a_i y_i (1 - e) + sum a*_i y_i (1 + e)
inline double dual_objective(const Problem& pb, const kandu::FitResult& r, double eps) {
  const double e = eps / 100.0;
  const std::vector<double> f = decision_values(pb, r);
  long double obj = 0.0L;
  for (std::int64_t i = 0; i < pb.n; ++i) {
    const double d = r.alpha[i] - r.alpha_star[i];
    obj += 0.5L * d * f[i];
    obj -= static_cast<long double>(r.alpha[i]) * pb.y[i] * (1.0 - e);
    obj += static_cast<long double>(r.alpha_star[i]) * pb.y[i] * (1.0 + e);
  }
  return static_cast<double>(obj);
}

// Optimality within the tolerance: every up-set value m_u is at most every
// low-set value m_w plus tol x max(y_i, y_j0), the targets of the maximal
// violating pair (i, j0) whose gap the stopping rule bounds. worst_violation
// is max_u m_u - min_w m_w - tol max(y_i, y_j0): <= 0 at such a solution.
// worst_pairwise uses each pair's own targets, tol max(y_u, y_w), which a
// solution need not meet for pairs of small targets.
struct KktReport {
  double worst_violation = 0.0;
  double worst_pairwise = 0.0;
  double max_up = 0.0, min_low = 0.0;
  double equality_residual = 0.0;  // sum(alpha - alpha_star)
  double abs_sum = 0.0;            // sum |alpha - alpha_star|
  bool inside_boxes = true;
};

inline KktReport kkt_report(const Problem& pb, const kandu::FitResult& r,
                            double C, double eps, double tol) {
  const double e = eps / 100.0;
  const std::vector<double> f = decision_values(pb, r);
  struct Member { double m, y; };
  std::vector<Member> up, low;
  KktReport rep;
  long double eq = 0.0L, abs_sum = 0.0L;
  for (std::int64_t i = 0; i < pb.n; ++i) {
    const double box = (100.0 * C) / pb.y[i];
    const double lo = pb.y[i] * (1.0 - e) - f[i];
    const double hi = pb.y[i] * (1.0 + e) - f[i];
    const double a = r.alpha[i], as = r.alpha_star[i];
    if (a < 0.0 || a > box || as < 0.0 || as > box) rep.inside_boxes = false;
    if (a < box - 1e-10) up.push_back({lo, pb.y[i]});
    if (as > 1e-10) up.push_back({hi, pb.y[i]});
    if (a > 1e-10) low.push_back({lo, pb.y[i]});
    if (as < box - 1e-10) low.push_back({hi, pb.y[i]});
    eq += static_cast<long double>(a) - as;
    abs_sum += std::abs(static_cast<long double>(a) - as);
  }
  rep.worst_pairwise = -1e300;
  rep.max_up = -1e300;
  rep.min_low = 1e300;
  double y_up = 0.0, y_low = 0.0;
  for (const Member& u : up)
    if (u.m > rep.max_up) { rep.max_up = u.m; y_up = u.y; }
  for (const Member& w : low)
    if (w.m < rep.min_low) { rep.min_low = w.m; y_low = w.y; }
  rep.worst_violation = rep.max_up - rep.min_low - tol * std::max(y_up, y_low);
  for (const Member& u : up)
    for (const Member& w : low)
      rep.worst_pairwise = std::max(rep.worst_pairwise, u.m - w.m - tol * std::max(u.y, w.y));
  rep.equality_residual = static_cast<double>(eq);
  rep.abs_sum = static_cast<double>(abs_sum);
  return rep;
}

// Every field of two results, bit for bit (NaN payloads and signs
// included), naming the first difference.
inline ::testing::AssertionResult same_fit_bits(const kandu::FitResult& got,
                                                const kandu::FitResult& want) {
  auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  const double got_scalars[] = {got.b, got.decoupling_rate, got.early_phase_decoupling_rate,
                                got.late_phase_decoupling_rate};
  const double want_scalars[] = {want.b, want.decoupling_rate, want.early_phase_decoupling_rate,
                                 want.late_phase_decoupling_rate};
  if (!same(got.alpha, want.alpha)) return ::testing::AssertionFailure() << "alpha differs";
  if (!same(got.alpha_star, want.alpha_star))
    return ::testing::AssertionFailure() << "alpha_star differs";
  if (std::memcmp(got_scalars, want_scalars, sizeof got_scalars) != 0)
    return ::testing::AssertionFailure() << "b or a rate differs: b " << got.b << " vs " << want.b;
  if (got.converged != want.converged || got.iterations != want.iterations ||
      got.joint_updates != want.joint_updates || got.k2_fallbacks != want.k2_fallbacks)
    return ::testing::AssertionFailure()
           << "flags or counts differ: passes " << got.iterations << " vs " << want.iterations;
  if (!same(got.delta_history, want.delta_history))
    return ::testing::AssertionFailure() << "delta_history differs";
  if (got.active_history != want.active_history)
    return ::testing::AssertionFailure() << "active_history differs";
  return ::testing::AssertionSuccess();
}

}  // namespace kandu_test

#endif  // KANDU_TESTS_TEST_UTIL_H
