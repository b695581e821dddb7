// The one BLAS routine the solver uses, declared with gfortran's hidden
// string-length argument. Private to the solver's .cpp files.
#ifndef KANDU_SOLVER_BLAS_H
#define KANDU_SOLVER_BLAS_H

#include <cstddef>

extern "C" void dgemv_(const char* trans, const int* m, const int* n,
                       const double* alpha, const double* a, const int* lda,
                       const double* x, const int* incx, const double* beta,
                       double* y, const int* incy, std::size_t trans_len);

#endif  // KANDU_SOLVER_BLAS_H
