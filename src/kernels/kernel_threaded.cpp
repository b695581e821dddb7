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

// The hook of kernel_matrix_threaded: called by thread 0 before each task.
struct TileHook {
  void (*call)(void*) = nullptr;
  void* context = nullptr;
  void before_task(int thread) const {
    if (call != nullptr && thread == 0) call(context);
  }
};

// With a hook, a task computes at most this many tiles, so that the
// caller's thread reaches the hook every few milliseconds even on the
// longest columns of a large symmetric matrix (which hold hundreds of
// tiles). Which thread computes a tile does not change its bits.
constexpr std::int64_t kTilesPerPolledTask = 4;

template <class Term, class Finish>
void fill_threaded(const TileProblem& pb, const Finish& finish,
                   ThreadPool& pool, const TileHook& hook) {
  const std::int64_t tile_cols = tile_count(pb.n);
  const std::int64_t tile_rows = tile_count(pb.m);
  const std::int64_t tile_doubles = kTileEdge * kTileEdge;
  // The sums at vector speed, to the bits of kernel_linear, kernel_rbf and
  // kernel_poly (kernel_sums.h).
  const FastPanelSums sums;
  std::vector<double> tiles(
      static_cast<std::size_t>(tile_doubles * pool.size()));
  const bool polled = hook.call != nullptr;

  if (pb.symmetric) {
    if (!polled) {
      // One task per column of tiles; column b holds b + 1 tiles to
      // compute and b to mirror, so the longest go first.
      pool.for_tasks(tile_cols, [&](std::int64_t task, int thread) {
        const std::int64_t b = tile_cols - 1 - task;
        fill_tiles<Term>(pb, b, b + 1, 0, b + 1,
                         tiles.data() + thread * tile_doubles, finish, sums);
      });
      return;
    }
    // The same columns, longest first, each cut into pieces of at most
    // kTilesPerPolledTask tile rows: first_task[k] is the first task of the
    // k-th column handed out (column tile_cols - 1 - k).
    std::vector<std::int64_t> first_task(static_cast<std::size_t>(tile_cols) + 1, 0);
    for (std::int64_t k = 0; k < tile_cols; ++k) {
      const std::int64_t tiles_in_column = tile_cols - k;
      first_task[k + 1] = first_task[k] + (tiles_in_column + kTilesPerPolledTask - 1) /
                                              kTilesPerPolledTask;
    }
    pool.for_tasks(first_task[tile_cols], [&](std::int64_t task, int thread) {
      hook.before_task(thread);
      const std::int64_t k =
          (std::upper_bound(first_task.begin(), first_task.end(), task) -
           first_task.begin()) - 1;
      const std::int64_t b = tile_cols - 1 - k;
      const std::int64_t a0 = (task - first_task[k]) * kTilesPerPolledTask;
      fill_tiles<Term>(pb, b, b + 1, a0, std::min(b + 1, a0 + kTilesPerPolledTask),
                       tiles.data() + thread * tile_doubles, finish, sums);
    });
    return;
  }
  // Columns of tiles, cut into groups of tile rows when there are too few
  // columns to keep every thread busy (a prediction against a few training
  // rows, say), and with a hook into groups of at most kTilesPerPolledTask.
  // Tasks run down each column, group after group.
  const std::int64_t wanted = kTasksPerThread * pool.size();
  const std::int64_t groups =
      std::min(tile_rows, std::max<std::int64_t>(1, (wanted + tile_cols - 1) /
                                                        tile_cols));
  std::int64_t group_rows = (tile_rows + groups - 1) / groups;
  if (polled) group_rows = std::min(group_rows, kTilesPerPolledTask);
  const std::int64_t groups_used = (tile_rows + group_rows - 1) / group_rows;
  pool.for_tasks(tile_cols * groups_used, [&](std::int64_t task, int thread) {
    hook.before_task(thread);
    const std::int64_t b = task / groups_used;
    const std::int64_t a0 = (task % groups_used) * group_rows;
    fill_tiles<Term>(pb, b, b + 1, a0, std::min(tile_rows, a0 + group_rows),
                     tiles.data() + thread * tile_doubles, finish, sums);
  });
}

}  // namespace

void kernel_matrix_threaded(const KernelParams& params, const double* x1,
                            const double* x2, std::int64_t m, std::int64_t n,
                            std::int64_t p, double* out, ThreadPool& pool,
                            void (*between_tiles)(void*), void* context) {
  if (m <= 0 || n <= 0) {
    return;
  }
  const bool symmetric = m == n && symmetric_data(x1, x2, m, p);
  const std::vector<double> panels = pack_panels(x1, m, p);
  const std::vector<double> rows = pack_rows(x2, n, p);
  const TileProblem pb{panels.data(), rows.data(), m, n, p, symmetric, out};
  const TileHook hook{between_tiles, context};
  hook.before_task(0);
  with_kernel(params, [&](auto term, const auto& finish) {
    fill_threaded<decltype(term)>(pb, finish, pool, hook);
  });
}

}  // namespace kandu
