// Kernel matrices on a thread pool: the tiles of kernel_tiles.h handed out
// as tasks.
#include "kernels/kernel_threaded.h"

#include <algorithm>
#include <vector>

#include "kernels/kernel_tiles.h"

namespace kandu {

namespace {

using namespace kernel_detail;

// Aim for this many tasks per thread, so that a thread slowed by other
// processes leaves its remaining work to the others.
constexpr std::int64_t kTasksPerThread = 8;

template <class Term, class Finish>
void fill_threaded(const TileProblem& pb, const Finish& finish,
                   ThreadPool& pool) {
  const std::int64_t tile_cols = tile_count(pb.n);
  const std::int64_t tile_rows = tile_count(pb.m);
  const std::int64_t tile_doubles = kTileEdge * kTileEdge;
  // The sums at vector speed, to the bits of kernel_linear, kernel_rbf and
  // kernel_poly (kernel_sums.h).
  const FastPanelSums sums;
  std::vector<double> tiles(
      static_cast<std::size_t>(tile_doubles * pool.size()));

  if (pb.symmetric) {
    // One task per column of tiles; column b holds b + 1 tiles to compute
    // and b to mirror, so the longest go first.
    pool.for_tasks(tile_cols, [&](std::int64_t task, int thread) {
      const std::int64_t b = tile_cols - 1 - task;
      fill_tiles<Term>(pb, b, b + 1, 0, b + 1,
                       tiles.data() + thread * tile_doubles, finish, sums);
    });
    return;
  }
  // Columns of tiles, cut into groups of tile rows when there are too few
  // columns to keep every thread busy (a prediction against a few training
  // rows, say). Tasks run down each column, group after group.
  const std::int64_t wanted = kTasksPerThread * pool.size();
  const std::int64_t groups =
      std::min(tile_rows, std::max<std::int64_t>(1, (wanted + tile_cols - 1) /
                                                        tile_cols));
  const std::int64_t group_rows = (tile_rows + groups - 1) / groups;
  const std::int64_t groups_used = (tile_rows + group_rows - 1) / group_rows;
  pool.for_tasks(tile_cols * groups_used, [&](std::int64_t task, int thread) {
    const std::int64_t b = task / groups_used;
    const std::int64_t a0 = (task % groups_used) * group_rows;
    fill_tiles<Term>(pb, b, b + 1, a0, std::min(tile_rows, a0 + group_rows),
                     tiles.data() + thread * tile_doubles, finish, sums);
  });
}

}  // namespace

void kernel_matrix_threaded(const KernelParams& params, const double* x1,
                            const double* x2, std::int64_t m, std::int64_t n,
                            std::int64_t p, double* out, ThreadPool& pool) {
  if (m <= 0 || n <= 0) {
    return;
  }
  const bool symmetric = m == n && symmetric_data(x1, x2, m, p);
  const std::vector<double> panels = pack_panels(x1, m, p);
  const std::vector<double> rows = pack_rows(x2, n, p);
  const TileProblem pb{panels.data(), rows.data(), m, n, p, symmetric, out};
  with_kernel(params, [&](auto term, const auto& finish) {
    fill_threaded<decltype(term)>(pb, finish, pool);
  });
}

}  // namespace kandu
