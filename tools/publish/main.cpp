// kestrova: the operators' tool for keys, signed catalogs and releases.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "options.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
#if defined(M_ARENA_MAX)  // glibc
  // One malloc arena for the whole process. The threads of an update (the
  // downloads and their writers, the hashing workers) allocate little and
  // at their start, and glibc would give each its own arena that keeps what
  // the thread freed; shared, the memory one download gave back serves the
  // next, and the peak is what is in use at once. Set before any thread.
  mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
  // Blocks of 128 KiB and more (download buffers, a decoder's window) are
  // mapped for themselves and given back when freed. glibc would otherwise
  // raise that limit after the first such block is freed and serve the next
  // ones from the heap, where what a finished decoder freed stays resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): as above
#endif
  std::vector<std::string> args = kestrova::platform::programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  return kestrova::tool::runTool(args);
}
