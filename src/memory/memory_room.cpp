// Memory room from /proc, the cgroup files and getrlimit().
#include "memory/memory_room.h"

#include <pthread.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace kandu {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A cgroup v1 "no limit" is the largest page-aligned 64-bit count; any
// limit from 2^60 bytes on is taken as none.
constexpr double kUnlimited = 1152921504606846976.0;  // 2^60

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// A whole number of bytes at the start of text (after blanks), or NaN.
double parse_count(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  if (end == begin || errno != 0) return kNone;
  return static_cast<double>(v);
}

// The value of the line "key: <count>" of a /proc file, NaN if missing.
double proc_count(const std::string& path, const std::string& key) {
  std::string text;
  if (!read_file(path, &text)) return kNone;
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = key + ":";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      const std::string rest = line.substr(prefix.size());
      const std::size_t digit = rest.find_first_of("0123456789");
      if (digit == std::string::npos) return kNone;
      return parse_count(rest.substr(digit));
    }
  }
  return kNone;
}

// The value in kB of the line "key: <value> kB" of a /proc file, in bytes.
double proc_kb(const std::string& path, const std::string& key) {
  return proc_count(path, key) * 1024.0;
}

double room(double limit, double used) {
  if (std::isnan(limit) || std::isnan(used) || limit >= kUnlimited) return kNone;
  return std::max(0.0, limit - used);
}

double min_room(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The path of this process's cgroup in the hierarchy whose controllers
// field satisfies match, from /proc/self/cgroup ("id:controllers:/path").
template <class Match>
bool cgroup_path(const std::string& proc_root, Match match, std::string* path) {
  std::string text;
  if (!read_file(proc_root + "/self/cgroup", &text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    if (match(line.substr(0, a), line.substr(a + 1, b - a - 1))) {
      *path = line.substr(b + 1);
      return true;
    }
  }
  return false;
}

// The smallest room over dir and its ancestors up to top (a container sees
// its own limit on an ancestor, or at the top of its namespace). A
// folder whose files are missing adds nothing.
double hierarchy_room(const std::string& top, std::string path,
                      const char* limit_file, const char* usage_file) {
  double best = kNone;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string dir = path == "/" || path.empty() ? top : top + path;
    std::string limit_text;
    std::string usage_text;
    if (read_file(dir + "/" + limit_file, &limit_text) &&
        read_file(dir + "/" + usage_file, &usage_text)) {
      // v2 writes "max" for no limit: parse_count gives NaN there.
      best = min_room(best, room(parse_count(limit_text), parse_count(usage_text)));
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (path.empty()) path = "/";
  }
  return best;
}

double cgroup_room(const std::string& proc_root, const std::string& cgroup_root) {
  std::string path;
  // v1: a hierarchy whose controllers include "memory".
  const bool v1 = cgroup_path(
      proc_root,
      [](const std::string&, const std::string& controllers) {
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
          if (name == "memory") return true;
        }
        return false;
      },
      &path);
  if (v1) {
    return hierarchy_room(cgroup_root + "/memory", path, "memory.limit_in_bytes",
                          "memory.usage_in_bytes");
  }
  // v2: the unified hierarchy, "0::/path".
  const bool v2 = cgroup_path(
      proc_root,
      [](const std::string& id, const std::string& controllers) {
        return id == "0" && controllers.empty();
      },
      &path);
  if (v2) return hierarchy_room(cgroup_root, path, "memory.max", "memory.current");
  return kNone;
}

double rlimit_room(int resource, double used) {
  struct rlimit lim;
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kNone;
  return room(static_cast<double>(lim.rlim_cur), used);
}

#if defined(__GLIBC__)
// The arenas of glibc's malloc, the main one included: malloc_info()
// writes one <heap nr="..."> element for each. 0 when it cannot tell.
double malloc_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0.0;
  const bool ok = malloc_info(0, out) == 0;
  std::fclose(out);
  double arenas = 0.0;
  if (ok && text != nullptr) {
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
      arenas += 1.0;
    }
  }
  std::free(text);
  return arenas;
}
#endif

}  // namespace

ThreadReservation thread_reservation(const std::string& proc_root) {
  ThreadReservation r{0.0, 0.0, 0.0};
  // Where the attributes cannot be read, glibc's default of 8 MiB and a
  // page of guard.
  std::size_t stack = 8u << 20;
  std::size_t guard = 4096;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    std::size_t s = 0;
    std::size_t g = 0;
    // An attribute without a size set reports the size a thread gets.
    if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0) stack = s;
    if (pthread_attr_getguardsize(&attr, &g) == 0) guard = g;
    pthread_attr_destroy(&attr);
  }
  r.stack = static_cast<double>(stack) + static_cast<double>(guard);
#if defined(__GLIBC__)
  // HEAP_MAX_SIZE of glibc's arena.c: 2 * DEFAULT_MMAP_THRESHOLD_MAX.
  r.arena = sizeof(long) >= 8 ? 64.0 * 1024 * 1024 : 1024.0 * 1024;
  const double threads = proc_count(proc_root + "/self/status", "Threads");
  const double arenas = malloc_arenas();
  if (!std::isnan(threads) && arenas > 0) r.free_arenas = std::max(0.0, arenas - 1.0 - threads);
#else
  (void)proc_root;
#endif
  return r;
}

MemoryRoom memory_room(const std::string& proc_root, const std::string& cgroup_root) {
  MemoryRoom r;
  r.available = proc_kb(proc_root + "/meminfo", "MemAvailable");
  r.cgroup = cgroup_room(proc_root, cgroup_root);
  r.address_space = rlimit_room(RLIMIT_AS, proc_kb(proc_root + "/self/status", "VmSize"));
  r.data = rlimit_room(RLIMIT_DATA, proc_kb(proc_root + "/self/status", "VmData"));
  return r;
}

}  // namespace kandu
