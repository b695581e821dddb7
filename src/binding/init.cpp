// Registration of kandu's .Call routines with R.
#include <R_ext/Rdynload.h>

#include "binding/binding.h"

namespace {

// Name, entry point and argument count of every routine; R refuses a call
// whose argument count differs before any of our code runs.
const R_CallMethodDef call_entries[] = {
    {"_kandu_kernel_rbf_cpp", (DL_FUNC)&_kandu_kernel_rbf_cpp, 3},
    {"_kandu_kernel_linear_cpp", (DL_FUNC)&_kandu_kernel_linear_cpp, 2},
    {"_kandu_kernel_poly_cpp", (DL_FUNC)&_kandu_kernel_poly_cpp, 4},
    {"_kandu_kandu_smo_fit_rcpp", (DL_FUNC)&_kandu_kandu_smo_fit_rcpp, 3},
    {"_kandu_kernel_matrix_cpp", (DL_FUNC)&_kandu_kernel_matrix_cpp, 7},
    {"_kandu_kandu_fit_source_rcpp", (DL_FUNC)&_kandu_kandu_fit_source_rcpp, 4},
    {"_kandu_memory_sources_cpp", (DL_FUNC)&_kandu_memory_sources_cpp, 2},
    {"_kandu_fit_footprint_cpp", (DL_FUNC)&_kandu_fit_footprint_cpp, 7},
    {"_kandu_thread_reservation_cpp", (DL_FUNC)&_kandu_thread_reservation_cpp, 1},
    {nullptr, nullptr, 0}};

}  // namespace

// Run by R when it loads the library. Routines are found through the table
// only, never by searching the library's symbols.
RcppExport void R_init_kandu(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
