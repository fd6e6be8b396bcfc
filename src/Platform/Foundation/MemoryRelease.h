#pragma once

// What a finished run gives back to the system. A run decodes, scales and encodes pictures on
// many threads (decoder and encoder threads, filter slices), and each of those threads allocates
// from an allocator arena of its own. Left to its defaults, glibc's allocator keeps what they
// freed: once a picture-sized block has been freed it raises its threshold for mapping blocks of
// their own, so later frames are carved from the arenas' heaps, which return memory to the system
// only from their top. After a few batches the idle app held hundreds of MB that no one used.
//
// - The process keeps a fixed threshold (set as the program starts, before any thread): every
//   block of a picture's size or more is a mapping of its own, unmapped when it is freed.
// - Smaller blocks (a packet's data, read and freed on many threads at once) come from the arenas,
//   whose free top is kept while a run goes on (up to kKeptFreeTop a heap): given back at every
//   free that left more than glibc's 128 KB, each read faulted the same pages in again, and each
//   return flushed every core's address cache for the whole process.
// - When a run ends, the free pages of every arena are handed back (malloc_trim), on the next
//   event-loop turn, once for all the runs that ended in the same turn.

#include <cstddef>

namespace kivo::MemoryRelease {

// Blocks of this size or more are mapped on their own and given back as soon as they are freed.
inline constexpr std::size_t kOwnMappingThreshold = 256 * 1024;
// The free top of a heap is kept up to this size while a run goes on (afterRun gives it back).
inline constexpr std::size_t kKeptFreeTop = 32 * 1024 * 1024;

// Hands the free pages of every allocator arena back to the system now; true when some were.
bool releaseFreeMemory();

// A run has ended (GUI thread): the free pages go back on the next event-loop turn. Calls in the
// same turn release once. Without an application object they go back at once.
void afterRun();

}  // namespace kivo::MemoryRelease
