// The kernel of a fit as a value: which function and its parameters.
#ifndef KANDU_KERNELS_KERNEL_PARAMS_H
#define KANDU_KERNELS_KERNEL_PARAMS_H

#include <cstdint>

namespace kandu {

enum class KernelType { linear, rbf, poly };

// The parameters a type does not use are ignored. No value is checked here:
// sigma and degree mean what they mean to kernel_rbf and kernel_poly (the
// callers refuse sigma <= 0 and degree < 1 before computing anything).
struct KernelParams {
  KernelType type = KernelType::rbf;
  double sigma = 1.0;   // rbf: K = exp(-d / (2 sigma^2))
  double offset = 0.0;  // poly: K = (s + offset)^degree
  std::int32_t degree = 2;
};

}  // namespace kandu

#endif  // KANDU_KERNELS_KERNEL_PARAMS_H
