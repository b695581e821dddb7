// libFuzzer target for the solver's vector sweeps (select, update, partner):
// every instruction-set build the CPU runs must give the bits of a plain
// scalar scan written here from their contract, on inputs the byte stream
// chooses freely (ties, NaN, infinities, subnormal and huge values,
// frozen samples, coefficients on and off their bounds). The partner sweep
// rules candidates out early by a bound on their score; the plain scan here
// has no such shortcut, so a bound that is not safe shows as a difference.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_builds.h"
#include "fuzz/fuzz_input.h"
#include "solver/smo_sweep.h"

namespace {

using kandu_fuzz::ByteReader;
using kandu_fuzz::same_double;
namespace sw = kandu::sweep;

// Aborting is what makes libFuzzer keep the input as a crash, so a mismatch ends the run at the
// first build that shows it.
[[noreturn]] void fail(const char* what, kandu::SweepIsa isa) {
  std::fprintf(stderr, "sweep mismatch: %s (build %s)\n", what, kandu::sweep_isa_name(isa));
  std::abort();
}

// The tame branch maps a signed byte to a multiple of 1/16 from -8 to 7.9375, exact in binary;
// byte 24 gives 1.5. Wild mode spends one more byte to choose the branch.
double value(ByteReader& in, bool wild) {
  // Few distinct values make ties common; wild values reach the edges.
  if (wild && in.u8() % 4 == 0) return in.any_double();
  return static_cast<std::int8_t>(in.u8()) / 16.0;
}

struct Problem {
  std::int64_t n = 0;
  std::vector<double> lo, hi, alpha, alpha_star, upper, kdiag, omega;
  std::vector<std::uint8_t> act_a, act_s;
  std::vector<std::uint8_t> member;  // flags and lists as the solver keeps them
};

Problem make_problem(ByteReader& in) {
  Problem c;
  // n runs from 1 to 40. It must not be 0, since later choices are taken modulo n.
  const std::int64_t n = 1 + in.u8() % 40;
  const std::uint8_t mode = in.u8();
  const bool wild = mode % 2 == 1;
  const bool unit_diagonal = mode % 4 >= 2;  // as for an RBF kernel
  c.n = n;
  for (std::int64_t k = 0; k < n; ++k) {
    c.lo.push_back(value(in, wild));
    c.hi.push_back(value(in, wild));
    const double box = in.u8() % 8 == 0 ? 1e-11 : (wild ? std::fabs(value(in, true)) : 2.0);
    // upper is the box less the margin, so alpha < upper asks whether a coefficient is clear of
    // its upper bound. A NaN box makes that test false.
    c.upper.push_back(box - kandu::bound_margin);
    auto coefficient = [&]() {
      switch (in.u8() % 5) {
        case 0: return 0.0;
        case 1: return box;
        case 2: return 0.5 * box;
        case 3: return 1e-11;
        default: return value(in, wild);
      }
    };
    c.alpha.push_back(coefficient());
    c.alpha_star.push_back(coefficient());
    const std::uint8_t flags = in.u8();
    // Three bits per side leave a side frozen for one flag pattern in eight: flags = 8 freezes
    // alpha and keeps alpha_star active.
    c.act_a.push_back((flags & 7) != 0);
    c.act_s.push_back((flags & 56) != 0);
    c.kdiag.push_back(unit_diagonal || flags & 64 ? 1.0 : value(in, wild));
  }
  c.omega.resize(static_cast<std::size_t>(n * n));
  // The entries are drawn independently, so omega need not be symmetric nor its diagonal agree
  // with kdiag.
  for (double& v : c.omega) v = value(in, wild);
  // These tests must stay the same as those in plain_select, which works from the coefficients
  // while the select and partner sweeps get the flags. The roles swap for alpha_star: above the
  // margin means low, below upper means up.
  for (std::int64_t k = 0; k < n; ++k) {
    const bool a = c.act_a[k] != 0, st = c.act_s[k] != 0;
    unsigned b = 0;
    if (a) b |= kandu::member_active_alpha;
    if (st) b |= kandu::member_active_star;
    if (a && c.alpha[k] < c.upper[k]) b |= kandu::member_up_alpha;
    if (a && c.alpha[k] > kandu::bound_margin) b |= kandu::member_low_alpha;
    if (st && c.alpha_star[k] > kandu::bound_margin) b |= kandu::member_low_star;
    if (st && c.alpha_star[k] < c.upper[k]) b |= kandu::member_up_star;
    c.member.push_back(static_cast<std::uint8_t>(b));
  }
  return c;
}

// ---- plain select scan -------------------------------------------------

struct PlainSelect {
  std::vector<double> lo, hi, la, us;
  // Index -1 marks an empty slot. Slot 1 is filled only when the second best is asked for.
  std::int64_t up_alpha[2] = {-1, -1}, low_star[2] = {-1, -1};
  std::int64_t low_alpha = -1, up_star = -1;
};

// Larger (Max) or smaller value first, lower index on ties.
template <bool Max>
void rank(std::int64_t* best, int keep, const std::vector<double>& v, std::int64_t k) {
  // Insertion into a short sorted list. With keep = 2 and values 1, 3, 3 the list goes {0}, {1,
  // 0}, {1, 2}. A NaN can enter an empty slot but no later value compares ahead of it, so it stays
  // there.
  for (int r = 0; r < keep; ++r) {
    const std::int64_t b = best[r];
    const bool before = b < 0 || (Max ? v[k] > v[b] : v[k] < v[b]) || (v[k] == v[b] && k < b);
    if (before) {
      for (int s = keep - 1; s > r; --s) best[s] = best[s - 1];
      best[r] = k;
      return;
    }
  }
}

PlainSelect plain_select(const Problem& c, const kandu::MarginChange& u, bool second) {
  PlainSelect r;
  r.lo = c.lo;
  r.hi = c.hi;
  const std::int64_t n = c.n;
  for (std::int64_t k = 0; k < n; ++k) {
    if (u.pairs >= 1) {
      const double d1 = (u.col_i[k] - u.col_j[k]) * u.t;
      if (c.act_a[k]) r.lo[k] -= d1;
      if (c.act_s[k]) r.hi[k] -= d1;
    }
    // The second change is subtracted on its own, because rounding makes the order visible: with
    // lo = 1, d1 = 1e16 and d2 = -1e16 two steps give 0, while subtracting d1 + d2 gives 1.
    if (u.pairs == 2) {
      const double d2 = (u.col_p[k] - u.col_q[k]) * u.s;
      if (c.act_a[k]) r.lo[k] -= d2;
      if (c.act_s[k]) r.hi[k] -= d2;
    }
  }
  // NaN fails both threshold tests in plain_partner, so samples outside the two lists drop out
  // there without a separate flag.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.la.assign(static_cast<std::size_t>(n), nan);
  r.us.assign(static_cast<std::size_t>(n), nan);
  const int keep = second ? 2 : 1;
  for (std::int64_t k = 0; k < n; ++k) {
    if (c.act_a[k]) {
      if (c.alpha[k] < c.upper[k]) rank<true>(r.up_alpha, keep, r.lo, k);
      if (c.alpha[k] > kandu::bound_margin) {
        r.la[k] = r.lo[k];
        rank<false>(&r.low_alpha, 1, r.lo, k);
      }
    }
    if (c.act_s[k]) {
      if (c.alpha_star[k] > kandu::bound_margin) rank<true>(r.low_star, keep, r.hi, k);
      if (c.alpha_star[k] < c.upper[k]) {
        r.us[k] = r.hi[k];
        rank<false>(&r.up_star, 1, r.hi, k);
      }
    }
  }
  return r;
}

// ---- plain partner scan ------------------------------------------------

struct Candidate {
  double score;
  std::int64_t place;
};

// The `keep` best by score, then lower place; only scores above -infinity.
std::vector<Candidate> best_of(std::vector<Candidate> all, std::size_t keep) {
  std::vector<Candidate> in;
  for (const Candidate& c : all) {
    // The test also drops NaN scores, which would otherwise break the strict ordering the sort
    // requires.
    if (c.score > -sw::inf) in.push_back(c);
  }
  std::stable_sort(in.begin(), in.end(), [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.place < b.place);
  });
  if (in.size() > keep) in.resize(keep);
  return in;
}

// la / us: the margins of the low_alpha / up_star members, NaN for others.
void plain_partner(const sw::PartnerInput& in, const std::vector<double>& la,
                   const std::vector<double>& us, std::vector<Candidate>* partner,
                   std::vector<Candidate>* second) {
  std::vector<Candidate> p_all, q_all;
  for (int side = 0; side < 2; ++side) {
    for (std::int64_t k = 0; k < in.n; ++k) {
      const double m = side == 0 ? la[k] : us[k];
      // Places number both sides in one range: with n = 5, sample 2 is place 2 on the alpha side
      // and 7 on the alpha_star side.
      const std::int64_t place = side == 0 ? k : in.n + k;
      if (m < in.threshold) {
        const double curvature = (in.k_ii - 2.0 * in.col_i[k]) + in.kdiag[k];
        const double d = in.m_up - m;
        // The argument order matters for NaN: std::max returns its first argument when the
        // comparison is false, so a NaN curvature becomes the floor here. In the gain below the
        // order is reversed, the NaN survives, and best_of drops the candidate.
        const double floored = std::max(kandu::curvature_floor, curvature);
        p_all.push_back({(d * d) / floored, place});
      }
      if (in.with_q && k != in.i && k != in.p && in.threshold_p > m) {
        const double eta_pa = (in.k_pp - 2.0 * in.col_p[k]) + in.kdiag[k];
        const double d = in.m_p - m;
        const double gain = (d * d) / std::max(eta_pa, kandu::curvature_floor);
        const double kk = in.kdiag[k] * in.kdiag_i;
        // The coupling shrinks the gain: col_i = 0.5, kk = 1 and alpha_couple = 0.5 give c = 0.25
        // and a score of 0.75 times the gain. When kk is zero, negative or NaN, alpha_couple is
        // used unscaled, which avoids the division and the root.
        const double c = kk > 0.0 ? (std::fabs(in.col_i[k]) / std::sqrt(kk)) * in.alpha_couple
                                  : in.alpha_couple;
        q_all.push_back({(1.0 - c) * gain, place});
      }
    }
  }
  *partner = best_of(p_all, 1);
  *second = best_of(q_all, 3);
}

template <int Keep>
void expect_podium(const sw::Podium<Keep>& got, const std::vector<Candidate>& want,
                   const char* what, kandu::SweepIsa isa) {
  // The count is checked first so that the loop cannot index past the end of want.
  if (got.count != static_cast<int>(want.size())) fail(what, isa);
  for (int k = 0; k < got.count; ++k) {
    if (got.at[k].place != want[static_cast<std::size_t>(k)].place ||
        !same_double(got.at[k].score, want[static_cast<std::size_t>(k)].score)) {
      fail(what, isa);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kandu_fuzz::report_builds_at_exit();
  return 0;
}

// Builds one problem from the bytes, computes the expected results once with the plain scans, then
// runs each supported build against them. All bytes are read before the loop over builds, so every
// build gets the same input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const Problem c = make_problem(in);
  const std::int64_t n = c.n;
  // Columns lie one after another in omega: with n = 5, byte 12 picks column 2, which starts at
  // element 10. Two picks may name the same column.
  auto column = [&](std::uint8_t b) { return c.omega.data() + (b % n) * n; };

  kandu::MarginChange u;
  u.pairs = in.u8() % 3;
  u.col_i = column(in.u8());
  u.col_j = column(in.u8());
  u.t = value(in, true);
  u.col_p = column(in.u8());
  u.col_q = column(in.u8());
  u.s = value(in, true);
  const bool second = in.u8() % 2 == 0;
  const PlainSelect want = plain_select(c, u, second);

  sw::PartnerInput pin;
  pin.n = n;
  pin.kdiag = c.kdiag.data();
  pin.i = in.u8() % n;
  pin.col_i = c.omega.data() + pin.i * n;
  pin.k_ii = pin.col_i[pin.i];
  pin.m_up = value(in, true);
  // Subtracting a magnitude keeps the threshold at or below m_up, so a candidate that passes has
  // m_up - m positive. A NaN threshold admits no candidate.
  pin.threshold = pin.m_up - std::fabs(value(in, true));
  pin.with_q = in.u8() % 4 != 0;
  pin.p = in.u8() % n;
  pin.col_p = c.omega.data() + pin.p * n;
  pin.k_pp = pin.col_p[pin.p];
  pin.m_p = value(in, true);
  pin.threshold_p = pin.m_p - std::fabs(value(in, true));
  pin.kdiag_i = c.kdiag[static_cast<std::size_t>(pin.i)];
  // The -0.5 entry makes 1 - c exceed 1 where col_i is nonzero, so a score can be larger than its
  // gain.
  const double couples[] = {0.5, 0.0, 1.0, -0.5};
  pin.alpha_couple = in.u8() % 5 == 4 ? value(in, true) : couples[in.u8() % 4];
  // Taken from the values rather than from mode, since the per-sample flags can also make every
  // entry 1.
  pin.unit_diagonal = std::all_of(c.kdiag.begin(), c.kdiag.end(), [](double d) { return d == 1.0; });
  // Places offered before the sweep (likely winners in the solver; any
  // places here, repeats allowed): they must not change the podiums.
  std::vector<std::int64_t> seeds(in.u8() % 6);
  for (std::int64_t& place : seeds) place = in.u8() % (2 * n);
  pin.seeds = seeds.data();
  pin.n_seeds = static_cast<int>(seeds.size());
  std::vector<Candidate> want_partner, want_second;
  plain_partner(pin, want.la, want.us, &want_partner, &want_second);
  // The partner sweep reads the plain scan's margins, not those a build produced, so an error in
  // one sweep does not carry into the check of another.
  pin.lo = want.lo.data();
  pin.hi = want.hi.data();
  pin.member = c.member.data();

  for (kandu::SweepIsa isa : kandu::all_sweep_isas) {
    if (!kandu::sweep_isa_supported(isa)) continue;
    kandu_fuzz::builds.count(isa);
    // The sweep changes the margins in place, so each build needs fresh copies of the starting
    // values.
    std::vector<double> lo = c.lo, hi = c.hi;
    sw::SelectInput sin;
    sin.n = n;
    sin.lo = lo.data();
    sin.hi = hi.data();
    sin.member = c.member.data();
    sin.update = u;
    sw::SelectResult r;
    kandu::select_sweep(isa, sin, second, r);
    for (std::int64_t k = 0; k < n; ++k) {
      if (!same_double(lo[k], want.lo[k]) || !same_double(hi[k], want.hi[k])) {
        fail("margins after the update", isa);
      }
    }
    // With NaN among the margins the picks of rank depend on scan order, so they are compared only
    // when the sweep sets finite. The margins themselves are checked above in either case.
    if (r.finite) {
      if (r.up_alpha[0] != want.up_alpha[0] || r.low_star[0] != want.low_star[0] ||
          r.low_alpha != want.low_alpha || r.up_star != want.up_star) {
        fail("extremes of the lists", isa);
      }
      if (second && (r.up_alpha[1] != want.up_alpha[1] || r.low_star[1] != want.low_star[1])) {
        fail("second-best up candidates", isa);
      }
    }

    // The margin change alone.
    std::vector<double> lo2 = c.lo, hi2 = c.hi;
    sw::UpdateInput uin;
    uin.n = n;
    uin.lo = lo2.data();
    uin.hi = hi2.data();
    uin.active_alpha = c.act_a.data();
    uin.active_star = c.act_s.data();
    uin.change = u;
    kandu::update_sweep(isa, uin);
    for (std::int64_t k = 0; k < n; ++k) {
      if (!same_double(lo2[k], want.lo[k]) || !same_double(hi2[k], want.hi[k])) {
        fail("update sweep", isa);
      }
    }

    sw::PartnerResult pr;
    kandu::partner_sweep(isa, pin, pr);
    expect_podium(pr.partner, want_partner, "partner of i", isa);
    // Without with_q the plain scan collects no second-pair candidates, and the sweep's second
    // podium is not examined.
    if (pin.with_q) expect_podium(pr.second, want_second, "second-pair candidates", isa);
  }
  return 0;
}
