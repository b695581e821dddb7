// Byte reader shared by the fuzz targets: decodes the fuzzer's bytes front
// to back into sizes, flags and doubles, so that a seed can be written by
// hand (see make_seeds.py). Reading past the end yields zero bytes.
#ifndef KANDU_FUZZ_FUZZ_INPUT_H
#define KANDU_FUZZ_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kandu_fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(u8()) << (8 * k);
    return v;
  }

  std::uint32_t u16() { return u8() | (static_cast<std::uint32_t>(u8()) << 8); }

  double raw_double() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // Any double, the awkward ones (NaN, infinities, -0.0, extremes,
  // subnormals) as likely as the ordinary ones.
  double any_double() {
    const std::uint8_t kind = u8();
    switch (kind % 16) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return std::numeric_limits<double>::infinity();
      case 4: return -std::numeric_limits<double>::infinity();
      case 5: return 1e308;
      case 6: return -1e308;
      case 7: return 1e-308;
      case 8: return std::numeric_limits<double>::denorm_min();
      case 9: return DBL_MAX;
      case 10: return raw_double();
      case 11: return static_cast<std::int8_t>(u8()) / 4.0;
      default: return nice_double();
    }
  }

  // A positive value of moderate size: (b + 1) / 8 for a byte b.
  double nice_double() { return (u8() + 1) / 8.0; }

  // A signed 64-bit count: small, extreme or arbitrary.
  std::int64_t any_count() {
    switch (u8() % 6) {
      case 0: return static_cast<std::int8_t>(u8());
      case 1: return u8();
      case 2: return std::numeric_limits<std::int64_t>::min();
      case 3: return std::numeric_limits<std::int64_t>::max();
      case 4: return -2147483647 - 1;  // R's integer NA, sign-extended
      default: return static_cast<std::int64_t>(u64());
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Bitwise equality, any NaN equal to any NaN.
inline bool same_double(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Ends the run with the invariant that failed, so that the fuzzer keeps the
// input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace kandu_fuzz

#define KANDU_FUZZ_CHECK(cond)                \
  do {                                        \
    if (!(cond)) kandu_fuzz::fail(#cond);     \
  } while (0)

#endif  // KANDU_FUZZ_FUZZ_INPUT_H
