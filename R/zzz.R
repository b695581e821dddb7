# What happens when the package's namespace is loaded.

.onLoad <- function(libname, pkgname) {
  register_tidiers()
}
