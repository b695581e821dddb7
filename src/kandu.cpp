// R decides from the top level of src/ whether a package has C++ sources and
// how to link it. All of kandu's code lives in the solver/, kernels/ and
// binding/ subfolders, so this translation unit exists to keep R linking the
// library as C++ and R CMD check from reporting src/ as empty.
namespace kandu {
extern const char* const library_name;
const char* const library_name = "kandu";
}  // namespace kandu
