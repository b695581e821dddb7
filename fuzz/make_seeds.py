#!/usr/bin/env python3
"""Writes the small seed corpus of the fuzz targets (fuzz/corpus/*).

Each seed follows the byte layout that the targets decode front to back
(fuzz_input.h, fuzz_smo_fit.cpp, fuzz_kernels.cpp); rerun after changing it.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def features(n, p, seed):
    return [((seed * 37 + k * 11) % 41) for k in range(n * p)]


def fit(n, omega, y, options, flags, warm=(0, 0), warm_bytes=b""):
    return bytes([n]) + bytes(omega) + bytes(y) + bytes(options) + bytes([flags]) + \
        bytes([warm[0]]) + bytes([warm[1]]) + warm_bytes


def u16(v):
    return list(struct.pack("<H", v))


# option bytes: C, eps, tol, alpha_couple modes (0 = default), max_iter mode
# and payload, n_check (odd = default), n_freeze (odd = default)
DEFAULTS_3000 = [0, 0, 0, 0, 0] + u16(3000) + [1, 1]
rbf = lambda n, p: [0, p] + features(n, p, 1) + [15]
lin = lambda n, p: [1, p] + features(n, p, 2)
nice_y = lambda n: [0] + [(k * 29 + 7) % 200 for k in range(n)]

write("smo_fit", "rbf6_trace", fit(6, rbf(6, 2), nice_y(6), DEFAULTS_3000, 2))
write("smo_fit", "empty_problem", fit(0, [0], [0], [0, 0, 0, 0, 1, 1, 1, 1], 0))
write("smo_fit", "negative_max_iter_joint",
      fit(4, lin(4, 2), nice_y(4), [0, 0, 0, 0, 2, 2, 1, 1], 0))
write("smo_fit", "negative_max_iter_trace_only",
      fit(3, rbf(3, 1), nice_y(3), [0, 0, 0, 0, 2, 0, 1, 1], 3))
write("smo_fit", "warm_start_in_box",
      fit(5, rbf(5, 3), nice_y(5), DEFAULTS_3000, 0, (2, 2), bytes(range(10))))
write("smo_fit", "warm_start_wrong_length",
      fit(5, rbf(5, 3), nice_y(5), DEFAULTS_3000, 0, (5, 0), bytes([2])))
write("smo_fit", "asymmetric_junk",
      fit(12, [3] + [k % 16 for k in range(144)], [1] + [(k * 5) % 16 for k in range(12)],
          [3, 10, 3, 12, 4, 4, 0, 0, 0, 2, 2], 6))
write("smo_fit", "awkward_target",
      fit(7, rbf(7, 2), [2] + [(k * 13) % 90 for k in range(7)] + [3, 4],
          [1, 2, 1, 1, 1, 200, 0, 6, 9, 0, 3], 0))
write("smo_fit", "impossible_n", [0xF8])

# kernels: kind, m, n, p, same, nice, X1 (and X2), sigma mode + byte,
# offset mode + byte, degree mode + byte
write("kernels", "linear_nice", [0, 4, 3, 2, 0, 1] + features(4, 2, 1) + features(3, 2, 2) +
      [1, 8, 1, 4, 0, 1])
write("kernels", "rbf_same", [1, 5, 5, 3, 1, 1] + features(5, 3, 3) + [1, 15, 1, 0, 0, 0])
write("kernels", "poly_degree3", [2, 3, 4, 2, 0, 1] + features(3, 2, 4) + features(4, 2, 5) +
      [1, 3, 1, 252, 0, 2])
write("kernels", "special_values", [1, 2, 2, 2, 0, 0] + [2, 3, 4, 1, 5, 9, 7, 8] +
      [0, 1, 0, 2, 2])
write("kernels", "no_columns", [2, 3, 2, 0, 0, 1, 1, 0, 1, 8, 0, 3])
write("kernels", "no_rows", [0, 0, 4, 3, 0, 1] + features(4, 3, 6) + [1, 1, 1, 1, 0, 1])

# sweeps: n, wild flag, then per sample lo, hi, box choice, two coefficient
# choices, flags and kdiag, then the kernel and the sweep parameters; a
# deterministic byte pattern fills each seed.
for name, head, length in [("nice_8", [7, 0], 400), ("nice_33", [32, 0], 2600),
                           ("wild_5", [4, 1], 300), ("wild_17", [16, 1], 1500)]:
    body = [(k * 73 + 41) % 256 for k in range(length)]
    write("sweeps", name, head + body)

# Found by the sweeps target, kept as a seed: a step t of -0.0 on a margin of
# -0.0 (the plain scan keeps -0.0; a broadcast written as 0.0 + t gave +0.0).
# The file negative_zero_step is committed as found, not written here.

# on_demand: n-1, p, awkward (0 mod 4: awkward values), features, kernel
# (0 linear, 1 rbf + sigma byte, 2 poly + offset byte + degree byte),
# targets, C, eps, tol, joint (0 = on), n_check (odd = default; even: one
# more byte), n_freeze, max_iter (u16), trace (0 = on), cache columns - 8,
# threads - 1.
def on_demand(n, p, awkward, feats, kernel, y, tail):
    return [n - 1, p, awkward] + feats + kernel + y + tail


ON_DEMAND_TAIL = [7, 5, 1, 0, 1, 5] + u16(1500) + [0, 0, 1]
write("on_demand", "rbf_12", on_demand(12, 3, 1, features(12, 3, 7), [1, 15],
                                        [(k * 23 + 9) % 200 for k in range(12)], ON_DEMAND_TAIL))
write("on_demand", "poly_freezing", on_demand(20, 2, 1, features(20, 2, 8), [2, 8, 2],
                                              [(k * 31 + 3) % 200 for k in range(20)],
                                              [7, 2, 1, 1, 0, 2, 1] + u16(2000) + [0, 16, 2]))
write("on_demand", "linear_no_columns", on_demand(9, 0, 1, [], [0],
                                                  [(k * 13 + 5) % 200 for k in range(9)],
                                                  ON_DEMAND_TAIL))
write("on_demand", "awkward_values", on_demand(6, 2, 0, [2, 0, 3, 0, 11, 5, 4, 0, 12, 9, 1, 0,
                                                         12, 30, 12, 31, 7, 0, 12, 99, 10, 1, 2,
                                                         3, 4, 5, 6, 7], [1, 15],
                                               [(k * 7 + 1) % 200 for k in range(6)],
                                               ON_DEMAND_TAIL))
