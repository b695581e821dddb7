// The working-set solver: selection of a block of samples, pair steps on
// its kernel block, and one gradient update of every row per block.
#include "solver/working_set.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kernels/kernel_tiles.h"
#include "solver/smo_state.h"
#include "solver/source_support.h"

namespace kandu {

namespace {

#if defined(__GNUC__)
#define KANDU_WS_INLINE inline __attribute__((always_inline))
#else
#define KANDU_WS_INLINE inline
#endif

// Into [0, b]: the value if at most b, else b; then +0.0 unless positive,
// as the pair solver clips.
inline double clip_to_box(double v, double b) {
  const double r = v <= b ? v : b;
  return r > 0.0 ? r : 0.0;
}

// A candidate of a ranking: its key and its place (sample k on the alpha
// side at k, on the alpha_star side at n + k). Ranks are by key, larger
// first, then by place, so every ranking is a total order and its top is
// the same set whatever the algorithm that finds it.
struct Ranked {
  double key;
  std::int64_t place;
};
// (A function object, so that the selection and the sort inline it.)
struct RanksBefore {
  bool operator()(const Ranked& a, const Ranked& b) const {
    if (a.key != b.key) return a.key > b.key;
    return a.place < b.place;
  }
};

// The maximal violating pair over all coefficients, as the pair solver
// finds it: i the largest up-set value (alpha side first on ties, lowest
// index within a side), j0 the smallest low-set value (low_alpha before
// up_star, lowest index).
struct Extremes {
  bool empty = true;
  std::int64_t i = -1;
  bool i_is_alpha = true;
  double m_up = 0.0;
  std::int64_t j0 = -1;
  double m_low = 0.0;
};

// f[r] + step col[r] for r in [r0, r1), rounded at the addition; the
// pointers never overlap, which lets the loop run in vector lanes.
inline void add_column(double* __restrict f, const double* __restrict col, double step,
                       std::int64_t r0, std::int64_t r1) {
  for (std::int64_t r = r0; r < r1; ++r) f[r] = f[r] + step * col[r];
}

// Four columns at once, added in their order: the same roundings as four
// add_column calls, with one pass over f.
inline void add_columns4(double* __restrict f, const double* const* cols, const double* by,
                         std::int64_t r0, std::int64_t r1) {
  const double* __restrict c0 = cols[0];
  const double* __restrict c1 = cols[1];
  const double* __restrict c2 = cols[2];
  const double* __restrict c3 = cols[3];
  const double s0 = by[0], s1 = by[1], s2 = by[2], s3 = by[3];
  for (std::int64_t r = r0; r < r1; ++r) {
    f[r] = (((f[r] + s0 * c0[r]) + s1 * c1[r]) + s2 * c2[r]) + s3 * c3[r];
  }
}

template <class Kernel>
class WorkingSetLoop {
 public:
  WorkingSetLoop(SolverState& s, Kernel& kernel, const WorkingSetOptions& ws,
                 FitMonitor* monitor, ThreadPool* pool, WorkingSetReport& report)
      : s_(s), kernel_(kernel), ws_(ws), monitor_(monitor), pool_(pool), report_(report) {
    const std::int64_t n = s.n;
    q_ = std::max<std::int64_t>(2, std::min<std::int64_t>(working_set_size(n, ws.size), n));
    in_set_.assign(static_cast<std::size_t>(n), 0);
    set_.reserve(static_cast<std::size_t>(q_));
    block_.resize(static_cast<std::size_t>(q_ * q_));
    lo_.resize(static_cast<std::size_t>(q_));
    hi_.resize(static_cast<std::size_t>(q_));
    for (std::vector<double>* v : {&al_, &as_, &box_, &upper_, &kd_})
      v->resize(static_cast<std::size_t>(q_));
    mem_.resize(static_cast<std::size_t>(q_));
    before_.resize(static_cast<std::size_t>(q_));
    moved_.reserve(static_cast<std::size_t>(q_));
    moved_by_.reserve(static_cast<std::size_t>(q_));
    // Both coefficients of a sample may be candidates: reserved once, so
    // that the lists never grow (working_set_own_bytes counts them so).
    up_.reserve(static_cast<std::size_t>(2 * n));
    low_.reserve(static_cast<std::size_t>(2 * n));
    if constexpr (std::is_same_v<Kernel, OnDemandKernel>) {
      group_ = kernel.cache().held();
    } else {
      group_ = 64;
    }
  }

  void run();

 private:
  Extremes extremes() const;
  void choose_set(const Extremes& e);
  void gather_block();
  // Pair steps on the set; false when it took none (its first pair had no
  // room).
  bool solve_set(double outer_delta);
  void update_gradient();
  // f += the columns cols[0 .. width) times by[0 .. width), in that order.
  void add_to_f(const double* const* cols, const double* by, std::int64_t width);
  // f = K (alpha - alpha_star) from scratch, and every margin from it.
  void recompute_all();
  void margins_from_f();
  void report_passes(double delta, double threshold);

  SolverState& s_;
  Kernel& kernel_;
  const WorkingSetOptions& ws_;
  FitMonitor* monitor_;
  ThreadPool* pool_;
  WorkingSetReport& report_;

  std::int64_t q_ = 2;
  std::int64_t group_ = 8;
  std::int64_t passes_ = 0;  // pair steps and outer checks: the pass count
  std::vector<std::uint8_t> in_set_;
  std::vector<std::int64_t> set_;  // samples of the working set, ascending
  std::vector<double> block_;      // K(set_[a], set_[b]) at a + b m
  std::vector<double> lo_, hi_;    // the set's margins during its solve
  std::vector<double> al_, as_, box_, upper_, kd_;  // its coefficients and constants
  std::vector<std::uint8_t> mem_;  // its list memberships (member_* bits)
  std::vector<double> before_;     // alpha - alpha_star before the solve
  std::vector<std::int64_t> moved_;  // samples whose difference moved
  std::vector<double> moved_by_;     // and by how much
  std::vector<Ranked> up_, low_;
  std::vector<double> panels_;  // the set's rows packed, for kernel values on demand
};

template <class Kernel>
Extremes WorkingSetLoop<Kernel>::extremes() const {
  const SolverState& s = s_;
  const std::int64_t n = s.n;
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  const double* alpha = s.alpha.data();
  const double* alpha_star = s.alpha_star.data();
  const double* upper = s.box_upper.data();
  std::int64_t ua = -1, ls = -1, la = -1, us = -1;
  for (std::int64_t k = 0; k < n; ++k) {
    if (alpha[k] < upper[k] && (ua < 0 || lo[k] > lo[ua])) ua = k;
    if (alpha_star[k] > bound_margin && (ls < 0 || hi[k] > hi[ls])) ls = k;
    if (alpha[k] > bound_margin && (la < 0 || lo[k] < lo[la])) la = k;
    if (alpha_star[k] < upper[k] && (us < 0 || hi[k] < hi[us])) us = k;
  }
  Extremes e;
  if ((ua < 0 && ls < 0) || (la < 0 && us < 0)) return e;
  e.empty = false;
  if (ua < 0 || (ls >= 0 && !(lo[ua] >= hi[ls]))) {
    e.i = ls;
    e.i_is_alpha = false;
    e.m_up = hi[ls];
  } else {
    e.i = ua;
    e.m_up = lo[ua];
  }
  if (la >= 0 && !(us >= 0 && hi[us] < lo[la])) {
    e.j0 = la;
    e.m_low = lo[la];
  } else {
    e.j0 = us;
    e.m_low = hi[us];
  }
  return e;
}

template <class Kernel>
void WorkingSetLoop<Kernel>::choose_set(const Extremes& e) {
  const SolverState& s = s_;
  const std::int64_t n = s.n;
  const double* lo = s.lo_margin.data();
  const double* hi = s.hi_margin.data();
  const double* alpha = s.alpha.data();
  const double* alpha_star = s.alpha_star.data();
  const double* upper = s.box_upper.data();
  const double* kdiag = s.kdiag.data();

  // Up candidates that violate against some low member, ranked by value;
  // low candidates below the partner threshold, ranked by their
  // second-order gain against i (column i read once, here).
  const double* col_i = kernel_.column(e.i);
  const double k_ii = col_i[e.i];
  const double threshold = e.m_up - s.tol_abs;
  up_.clear();
  low_.clear();
  for (std::int64_t k = 0; k < n; ++k) {
    if (alpha[k] < upper[k] && lo[k] > e.m_low) up_.push_back({lo[k], k});
    if (alpha_star[k] > bound_margin && hi[k] > e.m_low) up_.push_back({hi[k], n + k});
    const bool low_a = alpha[k] > bound_margin && lo[k] < threshold;
    const bool low_s = alpha_star[k] < upper[k] && hi[k] < threshold;
    if (low_a || low_s) {
      const double curvature = (k_ii - 2.0 * col_i[k]) + kdiag[k];
      const double floored = curvature_floor < curvature ? curvature : curvature_floor;
      if (low_a) {
        const double d = e.m_up - lo[k];
        const double gain = (d * d) / floored;
        if (gain == gain) low_.push_back({gain, k});
      }
      if (low_s) {
        const double d = e.m_up - hi[k];
        const double gain = (d * d) / floored;
        if (gain == gain) low_.push_back({gain, n + k});
      }
    }
  }

  set_.clear();
  auto add = [&](std::int64_t k) {
    if (in_set_[k]) return;
    in_set_[k] = 1;
    set_.push_back(k);
  };
  add(e.i);
  add(e.j0);
  auto take_top = [&](std::vector<Ranked>& list, std::int64_t want) {
    const std::int64_t count = static_cast<std::int64_t>(list.size());
    if (want <= 0 || count == 0) return;
    if (count > want) {
      std::nth_element(list.begin(), list.begin() + want, list.end(), RanksBefore{});
      list.resize(static_cast<std::size_t>(want));
    }
    std::sort(list.begin(), list.end(), RanksBefore{});
    for (const Ranked& r : list) {
      if (static_cast<std::int64_t>(set_.size()) >= q_) return;
      add(r.place < n ? r.place : r.place - n);
    }
  };
  const std::int64_t half = q_ / 2;
  take_top(up_, half);
  take_top(low_, q_ - static_cast<std::int64_t>(set_.size()));
  for (const std::int64_t k : set_) in_set_[k] = 0;
  std::sort(set_.begin(), set_.end());
}

template <class Kernel>
void WorkingSetLoop<Kernel>::gather_block() {
  const std::int64_t m = static_cast<std::int64_t>(set_.size());
  if constexpr (std::is_same_v<Kernel, OnDemandKernel>) {
    // A column in the cache gives the set's rows; for another, only those
    // rows are computed (the same values as the column's): the set's
    // columns that do not move are never computed in full. Each column of
    // the block is filled by one thread.
    const KernelColumns& values = kernel_.columns();
    const ColumnCache& cache = kernel_.cache();
    values.pack_subset(set_.data(), m, &panels_);
    auto fill = [&](std::int64_t b, int) {
      double* out = block_.data() + b * m;
      const double* col = cache.find(set_[b]);
      if (col != nullptr) {
        for (std::int64_t a = 0; a < m; ++a) out[a] = col[set_[a]];
      } else {
        values.fill_subset_rows(panels_.data(), set_[b], 0, m, out);
      }
    };
    if (pool_ != nullptr && pool_->size() > 1) {
      pool_->for_tasks(m, fill);
    } else {
      for (std::int64_t b = 0; b < m; ++b) fill(b, 0);
    }
    if (monitor_ != nullptr) monitor_->working();
  } else {
    // Scattered reads from the matrix: each column of the block by one
    // thread, so that their cache misses overlap. A symmetric matrix gives
    // the entries on and above the block's diagonal, then the block is
    // completed from its own transpose in tiles that stay in cache.
    const bool half = ws_.symmetric_kernel;
    double* block = block_.data();
    auto fill = [&](std::int64_t b, int) {
      const double* col = kernel_.column(set_[b]);
      double* out = block + b * m;
      const std::int64_t end = half ? b + 1 : m;
      for (std::int64_t a = 0; a < end; ++a) out[a] = col[set_[a]];
    };
    constexpr std::int64_t kTile = 32;
    const std::int64_t tiles = (m + kTile - 1) / kTile;
    // Tile column tb of the part below the diagonal: (a, b) from (b, a).
    auto mirror = [&](std::int64_t tb, int) {
      const std::int64_t b0 = tb * kTile, b1 = std::min(m, b0 + kTile);
      for (std::int64_t a0 = b0; a0 < m; a0 += kTile) {
        const std::int64_t a1 = std::min(m, a0 + kTile);
        for (std::int64_t b = b0; b < b1; ++b) {
          double* out = block + b * m;
          for (std::int64_t a = std::max(a0, b + 1); a < a1; ++a) out[a] = block[b + a * m];
        }
      }
    };
    if (pool_ != nullptr && pool_->size() > 1 && m >= 64) {
      pool_->for_tasks(m, fill);
      if (half) pool_->for_tasks(tiles, mirror);
    } else {
      for (std::int64_t b = 0; b < m; ++b) fill(b, 0);
      if (half) {
        for (std::int64_t tb = 0; tb < tiles; ++tb) mirror(tb, 0);
      }
    }
  }
}

// The extremes of the set's four lists, by position (-1 for none): the
// first of equal values wins, as in a scan in ascending order.
struct SetExtremes {
  std::int64_t ua = -1, ls = -1, la = -1, us = -1;

  KANDU_WS_INLINE void offer(std::int64_t a, unsigned b, const double* lo, const double* hi) {
    if ((b & member_up_alpha) && (ua < 0 || lo[a] > lo[ua])) ua = a;
    if ((b & member_low_star) && (ls < 0 || hi[a] > hi[ls])) ls = a;
    if ((b & member_low_alpha) && (la < 0 || lo[a] < lo[la])) la = a;
    if ((b & member_up_star) && (us < 0 || hi[a] < hi[us])) us = a;
  }
};

// The list memberships of a coefficient pair (member_* bits; every
// coefficient is active).
inline std::uint8_t set_membership(double a, double as, double upper) {
  unsigned b = member_active_alpha | member_active_star;
  if (a < upper) b |= member_up_alpha;
  if (a > bound_margin) b |= member_low_alpha;
  if (as > bound_margin) b |= member_low_star;
  if (as < upper) b |= member_up_star;
  return static_cast<std::uint8_t>(b);
}

template <class Kernel>
bool WorkingSetLoop<Kernel>::solve_set(double outer_delta) {
  SolverState& s = s_;
  const std::int64_t m = static_cast<std::int64_t>(set_.size());
  const std::int64_t* idx = set_.data();
  // The set's coefficients, bounds and margins, copied together so that
  // its steps read contiguous arrays; written back at the end.
  double* lo = lo_.data();
  double* hi = hi_.data();
  double* al = al_.data();
  double* as = as_.data();
  double* box = box_.data();
  double* upper = upper_.data();
  double* kd = kd_.data();
  std::uint8_t* mem = mem_.data();
  for (std::int64_t a = 0; a < m; ++a) {
    const std::int64_t k = idx[a];
    lo[a] = s.lo_margin[k];
    hi[a] = s.hi_margin[k];
    al[a] = s.alpha[k];
    as[a] = s.alpha_star[k];
    box[a] = s.box[k];
    upper[a] = s.box_upper[k];
    kd[a] = s.kdiag[k];
    before_[a] = al[a] - as[a];
    mem[a] = set_membership(al[a], as[a], upper[a]);
  }
  const double stop_share = ws_.inner_share * outer_delta;
  const std::int64_t cap = ws_.inner_steps_per_sample * m;
  const double tol = s.opts->tol;
  const std::int64_t max_iter = s.opts->max_iter;
  const double* y = s.y;

  // The set's sweeps are the pair solver's vector sweeps over the set's
  // arrays: the same operations on the same operands, and the same
  // extremes and partner as a scan in ascending order. Their extremes
  // hold when every margin is finite; otherwise the scan below decides.
  sweep::SelectInput sel;
  sel.n = m;
  sel.lo = lo;
  sel.hi = hi;
  sel.member = mem;
  SetExtremes ext;
  const auto find_extremes = [&]() {
    sweep::SelectResult r;
    select_sweep(ws_.sweeps, sel, false, r);
    if (r.finite) {
      ext.ua = r.up_alpha[0];
      ext.ls = r.low_star[0];
      ext.la = r.low_alpha;
      ext.us = r.up_star;
    } else {
      ext = SetExtremes();
      for (std::int64_t a = 0; a < m; ++a) ext.offer(a, mem[a], lo, hi);
    }
  };
  find_extremes();
  sweep::PartnerInput partner;
  partner.n = m;
  partner.lo = lo;
  partner.hi = hi;
  partner.member = mem;
  partner.kdiag = kd;
  std::int64_t steps = 0;
  while (steps < cap && passes_ < max_iter) {
    // Maximal violating pair of the set.
    if ((ext.ua < 0 && ext.ls < 0) || (ext.la < 0 && ext.us < 0)) break;
    std::int64_t i;
    bool i_is_alpha;
    double m_up;
    if (ext.ua < 0 || (ext.ls >= 0 && !(lo[ext.ua] >= hi[ext.ls]))) {
      i = ext.ls;
      i_is_alpha = false;
      m_up = hi[i];
    } else {
      i = ext.ua;
      i_is_alpha = true;
      m_up = lo[i];
    }
    std::int64_t j0;
    double m_low;
    if (ext.la >= 0 && !(ext.us >= 0 && hi[ext.us] < lo[ext.la])) {
      j0 = ext.la;
      m_low = lo[j0];
    } else {
      j0 = ext.us;
      m_low = hi[j0];
    }
    const double delta = m_up - m_low;
    if (!(delta > stop_share) || delta <= tol * std::max(y[idx[i]], y[idx[j0]])) break;

    // Partner of i by second-order gain, low_alpha before up_star (the
    // lower place on equal gains); j0 when no candidate lies beyond
    // tol_abs.
    const double* col_i = block_.data() + i * m;
    const double k_ii = col_i[i];
    partner.col_i = col_i;
    partner.k_ii = k_ii;
    partner.m_up = m_up;
    partner.threshold = m_up - s.tol_abs;
    sweep::PartnerResult scored;
    partner_sweep(ws_.sweeps, partner, scored);
    std::int64_t j = j0;
    bool j_is_alpha = (mem[j0] & member_low_alpha) != 0;
    if (scored.partner.count > 0) {
      const std::int64_t place = scored.partner.at[0].place;
      j_is_alpha = place < m;
      j = j_is_alpha ? place : place - m;
    }
    const double m_j = j_is_alpha ? lo[j] : hi[j];

    // The pair step: the unfloored curvature, the room of both sides, the
    // analytic length capped by the room.
    const double eta = (k_ii - 2.0 * col_i[j]) + kd[j];
    const double gap = m_up - m_j;
    const double room_i = i_is_alpha ? box[i] - al[i] : as[i];
    const double room_j = j_is_alpha ? al[j] : box[j] - as[j];
    const double room = room_j < room_i ? room_j : room_i;
    if (!(room > 0.0)) break;
    double t = room;
    if (eta > 0.0) {
      const double q = gap / eta;
      if (q < room) t = q;
    }
    if (!(eta > 0.0)) {
      ++s.nonpositive_steps;
      if (eta < 0.0) ++s.negative_steps;
    }
    double relative = 0.0;
    if (eta != 0.0) {
      relative = eta / ((std::fabs(k_ii) + 2.0 * std::fabs(col_i[j])) + std::fabs(kd[j]));
    }
    if (relative < s.min_relative_curvature) s.min_relative_curvature = relative;

    if (i_is_alpha) {
      al[i] += t;
    } else {
      as[i] -= t;
    }
    if (j_is_alpha) {
      al[j] -= t;
    } else {
      as[j] += t;
    }
    al[i] = clip_to_box(al[i], box[i]);
    al[j] = clip_to_box(al[j], box[j]);
    as[i] = clip_to_box(as[i], box[i]);
    as[j] = clip_to_box(as[j], box[j]);
    mem[i] = set_membership(al[i], as[i], upper[i]);
    mem[j] = set_membership(al[j], as[j], upper[j]);

    // The margins move by the unclipped step; the next step's extremes are
    // found in the same sweep.
    sel.update.pairs = 1;
    sel.update.col_i = col_i;
    sel.update.col_j = block_.data() + j * m;
    sel.update.t = t;
    find_extremes();
    ++steps;
    ++passes_;
  }
  report_.pair_steps += steps;

  moved_.clear();
  moved_by_.clear();
  for (std::int64_t a = 0; a < m; ++a) {
    const std::int64_t k = idx[a];
    s.alpha[k] = al[a];
    s.alpha_star[k] = as[a];
    const double change = (al[a] - as[a]) - before_[a];
    if (change != 0.0) {
      moved_.push_back(k);
      moved_by_.push_back(change);
    }
  }
  return steps > 0;
}

template <class Kernel>
void WorkingSetLoop<Kernel>::update_gradient() {
  SolverState& s = s_;
  const std::int64_t count = static_cast<std::int64_t>(moved_.size());
  if (count == 0) return;
  report_.columns_moved += count;
  const double* cols[64];
  for (std::int64_t g0 = 0; g0 < count; g0 += group_) {
    const std::int64_t g1 = std::min(count, g0 + group_);
    for (std::int64_t g = g0; g < g1; ++g) cols[g - g0] = kernel_.column(moved_[g]);
    add_to_f(cols, moved_by_.data() + g0, g1 - g0);
  }
  s.f_fresh = false;
}

template <class Kernel>
void WorkingSetLoop<Kernel>::add_to_f(const double* const* cols, const double* by,
                                      std::int64_t width) {
  const std::int64_t n = s_.n;
  double* f = s_.f_vec.data();
  // Each row adds the columns in their order, rounded at each addition,
  // after the earlier calls: the same sum whatever the grouping and
  // whichever thread runs the row. Rows go in stretches that stay in the
  // first-level cache, the columns one after another over each stretch, so
  // the additions of neighbouring rows run side by side in vector lanes.
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    constexpr std::int64_t kStretch = 512;
    for (std::int64_t r0 = begin; r0 < end; r0 += kStretch) {
      const std::int64_t r1 = std::min(end, r0 + kStretch);
      std::int64_t g = 0;
      for (; g + 4 <= width; g += 4) add_columns4(f, cols + g, by + g, r0, r1);
      for (; g < width; ++g) add_column(f, cols[g], by[g], r0, r1);
    }
  };
  // A hand-off to the pool costs a few microseconds: worth it from a few
  // tens of thousands of additions.
  if (pool_ != nullptr && pool_->size() > 1 && n >= 1024 && n * width >= 32768) {
    pool_->for_ranges(n, 8, rows);
  } else {
    rows(0, n, 0);
  }
  if (monitor_ != nullptr) monitor_->working();
}

template <class Kernel>
void WorkingSetLoop<Kernel>::recompute_all() {
  SolverState& s = s_;
  const std::int64_t n = s.n;
  if constexpr (std::is_same_v<Kernel, DenseKernel>) {
    // The dense product, each row's sum over the columns of nonzero
    // coefficients in ascending order from 0, rounded at each addition:
    // the order of the reference BLAS's dgemv_ and of the product over
    // columns on demand, whatever BLAS the library is linked with; split
    // by rows over the threads.
    std::fill(s.f_vec.begin(), s.f_vec.end(), 0.0);
    const double* cols[64];
    double by[64];
    std::int64_t width = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      const double c = s.alpha[k] - s.alpha_star[k];
      if (c == 0.0) continue;
      cols[width] = kernel_.column(k);
      by[width] = c;
      if (++width == 64) {
        add_to_f(cols, by, width);
        width = 0;
      }
    }
    if (width > 0) add_to_f(cols, by, width);
    margins_from_f();
    s.f_fresh = true;
  } else {
    recompute_margins(s, kernel_);
  }
}

template <class Kernel>
void WorkingSetLoop<Kernel>::margins_from_f() {
  SolverState& s = s_;
  for (std::int64_t k = 0; k < s.n; ++k) {
    s.lo_margin[k] = s.y[k] * s.one_minus_e - s.f_vec[k];
    s.hi_margin[k] = s.y[k] * s.one_plus_e - s.f_vec[k];
  }
}

template <class Kernel>
void WorkingSetLoop<Kernel>::report_passes(double delta, double threshold) {
  if (monitor_ == nullptr) return;
  FitProgress progress;
  progress.passes = passes_;
  progress.gap = delta;
  progress.threshold = threshold;
  progress.active = 2 * s_.n;
  progress.coefficients = 2 * s_.n;
  progress.reconstructions = report_.reconstructions;
  monitor_->passes(progress);
}

template <class Kernel>
void WorkingSetLoop<Kernel>::run() {
  SolverState& s = s_;
  const FitOptions& opts = *s.opts;
  const bool cold = opts.alpha_init.empty() && opts.alpha_star_init.empty();
  // A warm start's margins on a dense matrix: the product in this solver's
  // order rather than the BLAS's (the set-up leaves it), so that no product
  // of the fit depends on the BLAS.
  if constexpr (std::is_same_v<Kernel, DenseKernel>) {
    if (!cold && s.n > 0) recompute_all();
  }
  if (opts.max_iter <= 0) return;  // no pass: iter stays 0
  // On a cold start f is 0 and the margins are the tube edges: the state
  // is the full product's of the coefficients.
  if (cold) s.f_fresh = true;
  for (;;) {
    // A step that reached the cap ends the loop, as in the pair solver.
    if (passes_ >= opts.max_iter) break;
    const Extremes e = extremes();
    if (e.empty) {  // nothing to pair: a pass that ends the loop
      ++passes_;
      break;
    }
    const double delta = e.m_up - e.m_low;
    const double threshold = opts.tol * std::max(s.y[e.i], s.y[e.j0]);
    if (opts.trace && static_cast<std::int64_t>(s.delta_history.size()) < opts.max_iter) {
      record_trace(s, delta);
    }
    report_passes(delta, threshold);
    if (delta <= threshold) {
      ++passes_;
      if (s.f_fresh) {
        s.converged = true;
        break;
      }
      // Confirm on the exact margins: the full product of the coefficients.
      recompute_all();
      ++report_.reconstructions;
      ++s.reconstructions;
      continue;
    }
    choose_set(e);
    gather_block();
    const bool moved = solve_set(delta);
    ++report_.outer_iterations;
    if (!moved) break;  // the set's first pair has no room: stuck
    update_gradient();
    margins_from_f();
  }
  // A loop that ended at the pass cap leaves the product to the finish: the
  // same product as the confirmations.
  if (!s.f_fresh) recompute_all();
  s.iter = passes_;
}

}  // namespace

std::int64_t working_set_size(std::int64_t n, std::int64_t requested) {
  if (requested > 0) return requested;
  return std::min<std::int64_t>(1024, std::max<std::int64_t>(256, n / 4));
}

double working_set_own_bytes(std::int64_t n_rows, std::int64_t p_features, std::int64_t q_size) {
  const std::int64_t rows = std::max<std::int64_t>(0, n_rows);
  const double n = static_cast<double>(rows);
  const double p = static_cast<double>(std::max<std::int64_t>(0, p_features));
  // The set size as the loop clamps it.
  const double q = static_cast<double>(
      std::max<std::int64_t>(2, std::min(working_set_size(rows, q_size), rows)));
  const double lists = 2.0 * (2.0 * n) * sizeof(Ranked) + n * sizeof(std::uint8_t);
  // Per sample of the set: its block column, its margins, coefficients,
  // constants and difference before the solve, its membership bits, its
  // place in the set and in the moved list, and by how much it moved.
  const double per_set_sample = q * sizeof(double) + 8.0 * sizeof(double) + sizeof(std::uint8_t) +
                                2.0 * sizeof(std::int64_t) + sizeof(double);
  const double packed =
      (q + static_cast<double>(kernel_detail::kPanelRows - 1)) * p * sizeof(double);
  return lists + q * per_set_sample + packed;
}

template <class Kernel>
FitResult working_set_fit_source(Kernel& kernel, const double* y, const FitOptions& opts,
                                 const WorkingSetOptions& ws, FitMonitor* monitor,
                                 std::vector<double>* f, ThreadPool* pool,
                                 const double* weights, CurvatureReport* curvature,
                                 WorkingSetReport* report) {
  const WorkingHook<Kernel> hook(kernel, monitor);
  FitResult result;
  SolverState state;
  // On a dense matrix the loop takes a warm start's product itself, in its
  // own order (see run()).
  setup_state(state, kernel, y, opts, weights, !std::is_same_v<Kernel, DenseKernel>);
  WorkingSetReport local;
  WorkingSetLoop<Kernel> loop(state, kernel, ws, monitor, pool, local);
  loop.run();
  if (curvature != nullptr) report_curvature(state, curvature);
  finish(state, kernel, result, f);
  if (report != nullptr) *report = local;
  return result;
}

template FitResult working_set_fit_source<DenseKernel>(
    DenseKernel&, const double*, const FitOptions&, const WorkingSetOptions&, FitMonitor*,
    std::vector<double>*, ThreadPool*, const double*, CurvatureReport*, WorkingSetReport*);
template FitResult working_set_fit_source<OnDemandKernel>(
    OnDemandKernel&, const double*, const FitOptions&, const WorkingSetOptions&, FitMonitor*,
    std::vector<double>*, ThreadPool*, const double*, CurvatureReport*, WorkingSetReport*);

}  // namespace kandu
