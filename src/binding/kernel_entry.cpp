// Host-facing kernel functions: argument checks, allocation of the R result
// and the call into the core kernels.
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "binding/binding.h"
#include "kernels/kernels.h"

namespace {

// A large result is fresh memory that the kernel touches for the first
// time, page by page. On Linux, asking for transparent huge pages before
// that first touch turns hundreds of thousands of page faults into a few
// hundred (several times the kernel's own run time for a 5000 x 5000
// matrix on a virtual machine). Only whole 2 MiB pages inside the block are
// advised; the advice is a hint and its failure is harmless.
void advise_huge_pages(double* data, R_xlen_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end =
      begin + static_cast<std::uintptr_t>(length) * sizeof(double);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)length;
#endif
}

struct KernelShape {
  std::int64_t m;  // rows of X1
  std::int64_t n;  // rows of X2
  std::int64_t p;  // columns of both
};

KernelShape check_columns(const Rcpp::NumericMatrix& X1,
                          const Rcpp::NumericMatrix& X2) {
  const KernelShape shape{X1.nrow(), X2.nrow(), X1.ncol()};
  if (X2.ncol() != shape.p) {
    Rcpp::stop("X1 and X2 must have the same number of columns");
  }
  return shape;
}

// A fresh m x n double matrix whose entries are left for the kernel to
// write: the core writes every one of them, so zero-filling first would
// only cost a pass over memory (and take the page faults early). The length
// is computed in 64 bits, so results beyond 2^31 - 1 entries are possible.
// R's allocation runs under unwind protection: if R runs out of memory, its
// error becomes a C++ exception that destroys the converted arguments
// before R resumes the error, instead of a long jump over them.
Rcpp::NumericMatrix allocate_result(const KernelShape& shape) {
  SEXP result = Rcpp::unwindProtect([&shape]() -> SEXP {
    const R_xlen_t length =
        static_cast<R_xlen_t>(shape.m) * static_cast<R_xlen_t>(shape.n);
    SEXP values = PROTECT(Rf_allocVector(REALSXP, length));
    advise_huge_pages(REAL(values), length);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(shape.m);
    INTEGER(dim)[1] = static_cast<int>(shape.n);
    Rf_setAttrib(values, R_DimSymbol, dim);
    UNPROTECT(2);
    return values;
  });
  Rcpp::Shield<SEXP> guard(result);
  return Rcpp::NumericMatrix(result);
}

}  // namespace

Rcpp::NumericMatrix kernel_linear_cpp(const Rcpp::NumericMatrix& X1,
                                      const Rcpp::NumericMatrix& X2) {
  const KernelShape shape = check_columns(X1, X2);
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_linear(X1.begin(), X2.begin(), shape.m, shape.n, shape.p,
                       out.begin());
  return out;
}

Rcpp::NumericMatrix kernel_rbf_cpp(const Rcpp::NumericMatrix& X1,
                                   const Rcpp::NumericMatrix& X2,
                                   double sigma) {
  const KernelShape shape = check_columns(X1, X2);
  // sigma <= 0 rather than !(sigma > 0): a NaN width is let through and
  // yields a matrix of NaN.
  if (sigma <= 0) {
    Rcpp::stop("`sigma` must be positive");
  }
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_rbf(X1.begin(), X2.begin(), shape.m, shape.n, shape.p, sigma,
                    out.begin());
  return out;
}

Rcpp::NumericMatrix kernel_poly_cpp(const Rcpp::NumericMatrix& X1,
                                    const Rcpp::NumericMatrix& X2,
                                    double offset, int degree) {
  const KernelShape shape = check_columns(X1, X2);
  // An NA degree arrives as the smallest int and fails here.
  if (degree < 1) {
    Rcpp::stop("`degree` must be >= 1");
  }
  Rcpp::NumericMatrix out = allocate_result(shape);
  kandu::kernel_poly(X1.begin(), X2.begin(), shape.m, shape.n, shape.p,
                     offset, static_cast<std::int32_t>(degree), out.begin());
  return out;
}
