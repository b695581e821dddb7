// Kernel matrices computed with several threads, to the same bits as the
// single-threaded kernel_linear, kernel_rbf and kernel_poly.
#ifndef KANDU_KERNELS_KERNEL_THREADED_H
#define KANDU_KERNELS_KERNEL_THREADED_H

#include <cstdint>

#include "kernels/kernel_params.h"
#include "threads/thread_pool.h"

namespace kandu {

// Writes the m x n kernel matrix of params between the rows of X1 (m x p) and
// X2 (n x p) into out (column-major, out[i + j m]), exactly as
// kernel_linear, kernel_rbf or kernel_poly would: every entry has the same
// bits, whatever pool.size() (each entry is computed by one thread, with the
// same terms in the same order). The result is split into tiles handed out
// to the pool's threads, so out's pages are also first touched by those
// threads; for X1 and X2 holding the same data only the upper triangle of
// tiles is computed and mirrored, the longest columns of tiles first so that
// the threads finish together. Nothing is checked; nothing is written when
// m <= 0 or n <= 0. Throws std::bad_alloc (scratch of O((m + n) p) doubles).
//
// between_tiles(context), when given, runs on the calling thread only (the
// pool's thread 0) once before the work starts and before each task it
// takes, for example to poll for a user's interrupt; with it the work is
// cut into tasks of at most a few tiles (the same bits: each tile is still
// computed by one thread, the same way), so that it runs every few
// milliseconds. When it throws, no further task is started, and the
// exception reaches the caller once every thread has finished its current
// task (out is then partly written). It must not touch out.
void kernel_matrix_threaded(const KernelParams& params, const double* x1,
                            const double* x2, std::int64_t m, std::int64_t n,
                            std::int64_t p, double* out, ThreadPool& pool,
                            void (*between_tiles)(void*) = nullptr,
                            void* context = nullptr);

}  // namespace kandu

#endif  // KANDU_KERNELS_KERNEL_THREADED_H
