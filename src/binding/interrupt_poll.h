// Polling R for an interrupt from inside long native work, and the
// conversion of a failed allocation into an error the R layer recognises.
// Private to src/binding.
#ifndef KANDU_BINDING_INTERRUPT_POLL_H
#define KANDU_BINDING_INTERRUPT_POLL_H

#include <R_ext/Utils.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "binding/binding.h"

namespace binding {

// Checks for R's interrupt (and setTimeLimit()'s limits) at most every
// kEvery, from R's thread. The check runs jump-safe: an interrupt or an R
// error leaves as a C++ exception that unwinds the caller's objects (a
// thread pool joins its workers, buffers are freed) before the entry point
// resumes R's jump. Use poll() as a hook of the core: it takes the poller
// as context.
class InterruptPoll {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEvery{25};

  InterruptPoll() : next_(Clock::now() + kEvery) {}

  void check() {
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + kEvery;
    run_jump_safe([]() { R_CheckUserInterrupt(); });
  }

  static void poll(void* self) { static_cast<InterruptPoll*>(self)->check(); }

 private:
  Clock::time_point next_;
};

// The first words of the message of an allocation failure in native code;
// the R layer turns such an error into its memory condition.
inline const char* out_of_memory_tag() { return "kandu: out of memory"; }

// Runs body(); a std::bad_alloc, or a thread that could not be started for
// want of resources, leaves as an R error "kandu: out of memory: <what>"
// (with Rcpp's conversion at the entry point). Other exceptions pass as
// they are.
template <class Body>
auto memory_guarded(const std::string& what, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw Rcpp::exception((std::string(out_of_memory_tag()) + ": " + what).c_str(), false);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again &&
        e.code() != std::errc::not_enough_memory) {
      throw;
    }
    throw Rcpp::exception((std::string(out_of_memory_tag()) + ": " + what +
                           " (a thread could not be started: " + e.what() + ")")
                              .c_str(),
                          false);
  }
}

}  // namespace binding

#endif  // KANDU_BINDING_INTERRUPT_POLL_H
