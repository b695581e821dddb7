// How much more memory this process may take, from each limit that bounds
// it: the machine's free memory, the process's cgroup, and its resource
// limits on address space and data.
#ifndef KANDU_MEMORY_MEMORY_ROOM_H
#define KANDU_MEMORY_MEMORY_ROOM_H

#include <string>

namespace kandu {

// Bytes this process may still allocate under each source, NaN where the
// source does not apply (no such file, no limit set, or a value that does
// not parse). A room is never below 0.
struct MemoryRoom {
  // MemAvailable of /proc/meminfo.
  double available;
  // The smallest limit - usage over the memory cgroup of this process and
  // its ancestors: v2 memory.max - memory.current, v1
  // memory.limit_in_bytes - memory.usage_in_bytes.
  double cgroup;
  // RLIMIT_AS minus the address space the process already maps (VmSize).
  double address_space;
  // RLIMIT_DATA minus the data segment already mapped (VmData).
  double data;
};

// Where the sources are read: proc_root holds meminfo and self/cgroup,
// self/status; cgroup_root is the cgroup mount point (v2 at its top, v1
// with a memory/ folder). The real ones are "/proc" and "/sys/fs/cgroup";
// others serve tests. The two resource limits come from getrlimit().
MemoryRoom memory_room(const std::string& proc_root = "/proc",
                       const std::string& cgroup_root = "/sys/fs/cgroup");

// The address space that each thread a pool starts takes under an
// address-space limit (RLIMIT_AS), whether or not it uses it: its stack,
// and the arena glibc's malloc reserves for a thread that allocates while
// no arena is free. Counted as bytes (doubles, as the rooms are).
struct ThreadReservation {
  // The stack and its guard page as std::thread maps them (the default
  // attributes of pthread_create: RLIMIT_STACK at the start of the
  // process, 8 MiB by default, or 2 MiB when it is unlimited).
  double stack;
  // The address space of one new malloc arena: glibc reserves
  // HEAP_MAX_SIZE (64 MiB on 64-bit, 1 MiB on 32-bit) for each; 0 where
  // malloc is not glibc's.
  double arena;
  // Arenas that exist and that no live thread can hold (the arenas
  // besides the main one, less one for every live thread): a new thread
  // takes one of them before it reserves another. A lower bound.
  double free_arenas;
};

// Read from the thread attributes, malloc_info() and proc_root's
// self/status (its "Threads:" line).
ThreadReservation thread_reservation(const std::string& proc_root = "/proc");

}  // namespace kandu

#endif  // KANDU_MEMORY_MEMORY_ROOM_H
