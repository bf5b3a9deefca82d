// Tests of the heap variants, the manager of the process, the replaced global
// operators and the container allocator.
#include "runtime/memory_manager.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime/allocator.h"
#include "runtime/memory_heaps.h"
#include "runtime/mutex_monitor.h"
#include "runtime/test_helpers.h"
#include "tests/support/temp_dir.h"

// Exercises allocation on three levels: managers built inside a test, whose hooks and counters
// touch nothing else; the process-wide manager, reached through nuke::details and the replaced
// operators; and fresh child processes, started to see how the environment selects the heap. Hooks
// and handlers report through the counters below, which reset_probes clears just before the
// allocation under test. Assertions may themselves allocate through the replaced operators, so
// tests on the process heap first copy statistics and counters into locals and only then check
// them. Those that install hooks on the process manager must also take them off again.
extern char** environ;

namespace {

using namespace runtime_test;
using nuke::PlainMemoryManager;
using nuke::StatMemoryManager;

// Hooks and the handler are plain functions; what they see is kept here. The
// refusals are per thread so that a hook set on the process heap refuses only
// what the test itself asks for.
thread_local int t_refusals = 0;
// Unlike t_refusals these counters are shared by all threads. With a hook on the process heap they
// also see unrelated allocations, so the GlobalRefusal tests judge by the refusals left and by
// handler calls, not by g_hookCalls.
int g_hookCalls = 0;
uint64_t g_lastHookSize = 0;
int g_releaseCalls = 0;
uint64_t g_lastReleaseSize = 0;
int g_handlerCalls = 0;

// Returning false refuses the allocation. Each refusal uses up one of t_refusals, so a count of 2
// gives false, false, then true, and whatever remains afterwards tells how many tries never
// reached the hook. Calls and sizes are recorded for refused blocks too.
bool refusing_hook(uint64_t usable) {
  ++g_hookCalls;
  g_lastHookSize = usable;
  if (t_refusals > 0) {
    --t_refusals;
    return false;
  }
  return true;
}
void release_hook(uint64_t usable) {
  ++g_releaseCalls;
  g_lastReleaseSize = usable;
}
// Releases no memory: a retry after it succeeds only because the planned refusals or backend
// failures have run out.
void counting_handler() { ++g_handlerCalls; }

// Call it after installing hooks and directly before the allocation under test, since any
// allocation on this thread in between would use up a refusal. With 0 the hook accepts everything.
void reset_probes(int refusals) {
  t_refusals = refusals;
  g_hookCalls = 0;
  g_lastHookSize = 0;
  g_releaseCalls = 0;
  g_lastReleaseSize = 0;
  g_handlerCalls = 0;
}

TEST(StatMemoryHeap, CountsLiveBlocksAndUsableBytes) {
  StatMemoryManager manager;
  nuke::IMemoryHeap* heap = manager.getHeap();
  Stats stats;
  manager.getStatistics(stats);
  EXPECT_EQ(Stats(0, 0), stats);

  // Off by default: nothing is counted.
  void* uncounted = heap->alloc(10);
  manager.getStatistics(stats);
  EXPECT_EQ(Stats(0, 0), stats);
  // Freed while counting is still off, so this block neither enters nor leaves the totals checked
  // below.
  heap->free(uncounted);

  manager.enableStatistics(true);
  void* a = heap->alloc(24);
  void* b = heap->alloc(1000);
  void* c = heap->alloc(100000);
  ASSERT_TRUE(a && b && c);
  manager.getStatistics(stats);
  EXPECT_EQ(3u, stats.first);
  // The requests add up to 101024 bytes, but malloc may provide more for each, so the expected sum
  // is taken from the blocks themselves.
  EXPECT_EQ(malloc_usable_size(a) + malloc_usable_size(b) + malloc_usable_size(c), stats.second);

  heap->free(b);
  manager.getStatistics(stats);
  EXPECT_EQ(2u, stats.first);
  EXPECT_EQ(malloc_usable_size(a) + malloc_usable_size(c), stats.second);

  // Freeing null must not lower the block count, which would otherwise drop from 2 to 1 here.
  heap->free(nullptr);
  manager.getStatistics(stats);
  EXPECT_EQ(2u, stats.first);

  heap->free(a);
  heap->free(c);
  manager.getStatistics(stats);
  EXPECT_EQ(Stats(0, 0), stats);
}

TEST(StatMemoryHeap, HooksSeeUsableSizes) {
  StatMemoryManager manager;
  nuke::IMemoryHeap* heap = manager.getHeap();
  manager.setHooks(refusing_hook, release_hook);
  reset_probes(0);
  void* p = heap->alloc(300);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, g_hookCalls);
  EXPECT_EQ(malloc_usable_size(p), g_lastHookSize);
  // Read before the free, because malloc_usable_size may not be asked about a block that has been
  // released.
  uint64_t usable = malloc_usable_size(p);
  heap->free(p);
  EXPECT_EQ(1, g_releaseCalls);
  EXPECT_EQ(usable, g_lastReleaseSize);
  // Null is no block, so the release hook must stay at one call.
  heap->free(nullptr);
  EXPECT_EQ(1, g_releaseCalls);
}

// A refusal by the hook counts as a failed allocation: the handler runs once,
// then one more try, whose refusal is final.
TEST(StatMemoryHeap, RefusalRunsTheOutOfMemoryHandlerOnceThenRetries) {
  struct Case {
    const char* note;
    int refusals;
    bool handler;
    bool wantBlock;
    int wantHookCalls;
    int wantHandlerCalls;
  };
  // With two refusals and a handler, the first try is refused, the handler runs, and the second
  // try is refused as well: two hook calls, one handler call, null. Without a handler there is no
  // second try, so one refusal is enough to fail.
  const Case cases[] = {
      {"accepted, handler idle", 0, true, true, 1, 0},
      {"first refused, retry accepted", 1, true, true, 2, 1},
      {"retry refused too", 2, true, false, 2, 1},
      {"refused without handler", 1, false, false, 1, 0},
      {"accepted without handler", 0, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // A new manager for each case starts without a handler and with zero counters, which the cases
    // without a handler and the block count at the end depend on.
    StatMemoryManager manager;
    manager.enableStatistics(true);
    manager.setHooks(refusing_hook, nullptr);
    if (c.handler) manager.setOutOfMemoryHandler(counting_handler);
    reset_probes(c.refusals);
    void* p = manager.getHeap()->alloc(64);
    int leftRefusals = t_refusals;
    t_refusals = 0;
    EXPECT_EQ(c.wantBlock, p != nullptr);
    EXPECT_EQ(c.wantHookCalls, g_hookCalls);
    EXPECT_EQ(c.wantHandlerCalls, g_handlerCalls);
    // Nothing left means that every planned refusal was met by a try; a heap that gave up too
    // early would leave some over.
    EXPECT_EQ(0, leftRefusals);
    // Refused blocks went back and are not counted.
    Stats stats;
    manager.getStatistics(stats);
    EXPECT_EQ(p ? 1u : 0u, stats.first);
    manager.getHeap()->free(p);
  }
}

// A backend that fails as often as asked, to stand for an exhausted platform.
int g_backendFailures = 0;
// The backend is a type with static functions, so the number of failures still to come has to live
// in a global rather than in an object.
struct FailingBackend {
  static void* malloc(size_t size) {
    if (g_backendFailures > 0) {
      --g_backendFailures;
      return nullptr;
    }
    return ::malloc(size);
  }
  static void free(void* p) { ::free(p); }
  static size_t usableSize(void* p) { return ::malloc_usable_size(p); }
};

TEST(StatMemoryHeap, HandlerRunsWhenTheBackendFails) {
  struct Case {
    const char* note;
    int failures;
    bool handler;
    bool wantBlock;
    int wantHandlerCalls;
  };
  // No hook is set here, so each null comes from the backend itself. In the last case a single
  // failure must be final: a retry without a handler would find the backend working and return a
  // block.
  const Case cases[] = {
      {"one failure, retry succeeds", 1, true, true, 1},
      {"two failures", 2, true, false, 1},
      {"one failure, no handler", 1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    nuke::MemoryManager<nuke::StatMemoryHeap<FailingBackend> > manager;
    manager.enableStatistics(true);
    if (c.handler) manager.setOutOfMemoryHandler(counting_handler);
    reset_probes(0);
    g_backendFailures = c.failures;
    void* p = manager.getHeap()->alloc(64);
    int left = g_backendFailures;
    g_backendFailures = 0;
    EXPECT_EQ(c.wantBlock, p != nullptr);
    EXPECT_EQ(c.wantHandlerCalls, g_handlerCalls);
    EXPECT_EQ(0, left);
    Stats stats;
    manager.getStatistics(stats);
    EXPECT_EQ(p ? 1u : 0u, stats.first);
    manager.getHeap()->free(p);
  }
}

TEST(MemoryHeap, PlainVariantIgnoresStatisticsAndHooks) {
  PlainMemoryManager manager;
  nuke::IMemoryHeap* heap = manager.getHeap();
  manager.enableStatistics(true);
  manager.setHooks(refusing_hook, release_hook);
  manager.setOutOfMemoryHandler(counting_handler);
  // Five refusals are ready, so if the plain heap asked the hook at all, both allocations would
  // come back null.
  reset_probes(5);
  void* p = heap->alloc(100);
  void* q = heap->alloc(5000);
  ASSERT_TRUE(p && q);
  EXPECT_GE(heap->usableSize(p), 100u);
  // Starts from values other than zero to show that getStatistics writes zeros instead of leaving
  // its argument untouched.
  Stats stats(7, 7);
  manager.getStatistics(stats);
  EXPECT_EQ(Stats(0, 0), stats);
  heap->free(p);
  heap->free(q);
  heap->free(nullptr);
  EXPECT_EQ(0, g_hookCalls);
  EXPECT_EQ(0, g_releaseCalls);
  EXPECT_EQ(0, g_handlerCalls);
  // The hook never ran, so the five refusals are still pending and must not reach a later test on
  // this thread.
  t_refusals = 0;
}

TEST(MemoryHeap, GoodSizeIsTheRequestedSize) {
  PlainMemoryManager plain;
  StatMemoryManager stat;
  // goodSize is only a calculation here; nothing is allocated, so even 2^40 can be asked for.
  for (size_t size : {size_t(0), size_t(1), size_t(17), size_t(4096), size_t(1) << 40}) {
    EXPECT_EQ(size, plain.getHeap()->goodSize(size));
    EXPECT_EQ(size, stat.getHeap()->goodSize(size));
  }
}

TEST(MemoryManager, ExistsWithPoolsAndOneHeap) {
  nuke::IMemoryManager* manager = nuke::memory_manager();
  ASSERT_NE(nullptr, manager);
  EXPECT_EQ(manager, nuke::memory_manager());
  EXPECT_EQ(manager->getHeap(), nuke::memory_manager()->getHeap());
  create_memory_manager();  // a second call changes nothing
  EXPECT_EQ(manager, nuke::memory_manager());

  nuke::BufferPool* pools = nuke::buffer_pools();
  ASSERT_NE(nullptr, pools);
  EXPECT_EQ(8192u, pools[0].bufferSize());
  EXPECT_EQ(16384u, pools[1].bufferSize());
  EXPECT_EQ(32768u, pools[2].bufferSize());
}

// The aligned form matters most: release_aligned reads the word in front of the pointer and must
// test for null before doing so.
TEST(MemoryManager, FreeOfNullDoesNothing) {
  nuke::details::free(nullptr);
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  ::operator delete(nullptr, std::align_val_t(64));
}

typedef HeapStatisticsTest GlobalHeap;

// Every form of the global operators allocates from and frees to the heap.
TEST_F(GlobalHeap, EveryOperatorFormReachesTheHeap) {
  // An alignment of 128 is above what plain operator new promises, so the new-expression selects
  // the align_val_t overload. The size is padded from 40 to 128 bytes.
  struct alignas(128) OverAligned {
    char bytes[40];
  };
  // An align of 0 marks the ordinary forms, whose pointer is the heap block itself. Any other
  // value is the alignment asked for, and the pointer then lies inside a larger heap block.
  struct Form {
    const char* note;
    void* (*make)();
    void (*drop)(void*);
    size_t align;
  };
  // Each drop must match its make, since an aligned block is found through the word stored before
  // it. With 8-byte pointers, 40 bytes at alignment 64 ask the heap for 40 + 63 + 8 = 111 bytes;
  // an alignment of 2 is raised to 8 and asks for 40 + 7 + 8 = 55.
  const Form forms[] = {
      {"new", [] { return ::operator new(40); }, [](void* p) { ::operator delete(p); }, 0},
      {"new[]", [] { return ::operator new[](40); }, [](void* p) { ::operator delete[](p); }, 0},
      {"new nothrow", [] { return ::operator new(40, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }, 0},
      {"new[] nothrow", [] { return ::operator new[](40, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }, 0},
      {"sized delete", [] { return ::operator new(40); }, [](void* p) { ::operator delete(p, 40); },
       0},
      {"sized delete[]", [] { return ::operator new[](40); },
       [](void* p) { ::operator delete[](p, 40); }, 0},
      {"aligned new", [] { return ::operator new(40, std::align_val_t(64)); },
       [](void* p) { ::operator delete(p, std::align_val_t(64)); }, 64},
      {"aligned new[]", [] { return ::operator new[](40, std::align_val_t(4096)); },
       [](void* p) { ::operator delete[](p, std::align_val_t(4096)); }, 4096},
      {"aligned sized delete", [] { return ::operator new(40, std::align_val_t(32)); },
       [](void* p) { ::operator delete(p, 40, std::align_val_t(32)); }, 32},
      {"aligned sized delete[]", [] { return ::operator new[](40, std::align_val_t(256)); },
       [](void* p) { ::operator delete[](p, 40, std::align_val_t(256)); }, 256},
      {"aligned nothrow", [] { return ::operator new(40, std::align_val_t(128), std::nothrow); },
       [](void* p) { ::operator delete(p, std::align_val_t(128), std::nothrow); }, 128},
      {"aligned nothrow[]", [] { return ::operator new[](40, std::align_val_t(16), std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t(16), std::nothrow); }, 16},
      {"small alignment", [] { return ::operator new(40, std::align_val_t(2)); },
       [](void* p) { ::operator delete(p, std::align_val_t(2)); }, 2},
      {"new-expression, over-aligned type", [] { return static_cast<void*>(new OverAligned); },
       [](void* p) { delete static_cast<OverAligned*>(p); }, 128},
      {"new-expression, array", [] { return static_cast<void*>(new int[10]); },
       [](void* p) { delete[] static_cast<int*>(p); }, 0},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.note);
    Stats before = heap_stats();
    void* p = form.make();
    // The compiler may leave out a new-expression together with its delete when the pointer is not
    // otherwise used, and then there would be nothing to count.
    escape(p);
    Stats held = heap_stats();
    // malloc_usable_size accepts only an address that malloc returned. An aligned pointer lies
    // further inside the block, so it is not asked about.
    const size_t usable = form.align == 0 ? malloc_usable_size(p) : 0;
    form.drop(p);
    Stats after = heap_stats();
    // Checked only after the last snapshot, so that nothing an assertion allocates can enter the
    // differences.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, blocks_since(before, held));
    if (form.align == 0) {
      EXPECT_EQ(static_cast<int64_t>(usable), bytes_since(before, held));
    } else {
      // Only a lower bound, because the block also holds the padding and the stored start address.
      EXPECT_GE(bytes_since(before, held), 40);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % form.align);
    }
    EXPECT_EQ(before, after);
  }
}

TEST_F(GlobalHeap, StandardLibraryAllocatesFromTheHeap) {
  Stats before = heap_stats();
  {
    std::vector<int> numbers;
    numbers.reserve(1000);
    // 500 characters do not fit into the string's internal buffer, so the text needs a heap block.
    // With its terminator it takes at least 501 bytes, which together with 1000 ints of 4 bytes
    // gives 4501.
    std::string text(500, 'x');
    escape(numbers.data());
    escape(text.data());
    Stats held = heap_stats();
    EXPECT_EQ(2, blocks_since(before, held));
    EXPECT_GE(bytes_since(before, held), 4500);
  }
  EXPECT_EQ(before, heap_stats());
}

TEST_F(GlobalHeap, AllocatorTakesExactlyTheGoodSize) {
  Stats before = heap_stats();
  {
    std::vector<uint64_t, nuke::Allocator<uint64_t> > values;
    values.reserve(300);
    escape(values.data());
    Stats held = heap_stats();
    EXPECT_EQ(1, blocks_since(before, held));
    // 300 elements of 8 bytes are 2400 bytes; the counted usable size may be larger.
    EXPECT_GE(bytes_since(before, held), 2400);
    EXPECT_EQ(300u, values.capacity());
  }
  EXPECT_EQ(before, heap_stats());
}

TEST(Allocator, RefusesCountsThatOverflow) {
  nuke::Allocator<uint64_t> allocator;
  // On a 64-bit platform this is 2^62 - 1 elements of 8 bytes, or 2^65 - 8 bytes, more than size_t
  // can express.
  EXPECT_THROW(allocator.allocate(SIZE_MAX / 4), std::bad_alloc);
}

// Refusals by a hook on the process heap reach every caller as its own kind
// of failure. The hook refuses only on this thread and only as often as asked.
class GlobalRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plain heap ignores hooks, so no refusal could be provoked when the environment selected
    // it.
    if (!dynamic_cast<StatMemoryManager*>(nuke::memory_manager())) {
      GTEST_SKIP() << "the process runs the plain heap";
    }
  }
  // The manager lives as long as the process, so a hook or handler left behind would act on every
  // later test. Refusals are cleared first, while the hook may still be installed.
  void TearDown() override {
    t_refusals = 0;
    nuke::memory_manager()->setHooks(nullptr, nullptr);
    nuke::memory_manager()->setOutOfMemoryHandler(nullptr);
  }
};

TEST_F(GlobalRefusal, EachEntryPointReportsTheFailure) {
  struct Case {
    const char* note;
    bool (*attempt)();  // true when the failure was reported as it should be
  };
  // No handler of either kind is installed, so one refusal must travel all the way up: null from
  // the heap becomes bad_alloc in details::alloc, allocate rethrows it, and the nothrow forms turn
  // it back into null.
  const Case cases[] = {
      {"details::alloc throws",
       [] {
         try {
           escape(nuke::details::alloc(64));
         } catch (const std::bad_alloc&) {
           return true;
         }
         return false;
       }},
      {"details::alloc_nothrow is null",
       [] { return nuke::details::alloc_nothrow(64) == nullptr; }},
      {"operator new throws",
       [] {
         try {
           escape(::operator new(64));
         } catch (const std::bad_alloc&) {
           return true;
         }
         return false;
       }},
      {"nothrow new is null", [] { return ::operator new[](64, std::nothrow) == nullptr; }},
      {"aligned new throws",
       [] {
         try {
           escape(::operator new(64, std::align_val_t(64)));
         } catch (const std::bad_alloc&) {
           return true;
         }
         return false;
       }},
      {"aligned nothrow new is null",
       [] { return ::operator new(64, std::align_val_t(64), std::nothrow) == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    nuke::memory_manager()->setHooks(refusing_hook, nullptr);
    reset_probes(1);
    bool reported = c.attempt();
    int left = t_refusals;
    // Removed before the assertions, whose own allocations would otherwise pass through the hook.
    nuke::memory_manager()->setHooks(nullptr, nullptr);
    EXPECT_TRUE(reported);
    // Zero shows that the attempt failed because of the hook and not before reaching it.
    EXPECT_EQ(0, left);
  }
}

// The rescue happens inside the heap: the first try is refused, the handler runs, the retry is
// accepted, and details::alloc never sees a null that it would have to throw for.
TEST_F(GlobalRefusal, OutOfMemoryHandlerRescuesDetailsAlloc) {
  nuke::memory_manager()->setHooks(refusing_hook, nullptr);
  nuke::memory_manager()->setOutOfMemoryHandler(counting_handler);
  reset_probes(1);
  void* p = nuke::details::alloc(64);
  int handlerCalls = g_handlerCalls;
  nuke::memory_manager()->setHooks(nullptr, nullptr);
  nuke::memory_manager()->setOutOfMemoryHandler(nullptr);
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(1, handlerCalls);
  nuke::details::free(p);
}

int g_newHandlerCalls = 0;
// Uninstalls itself because allocate loops for as long as a handler is present. If the heap failed
// again, the next round would find none and throw instead of looping forever.
void counting_new_handler() {
  ++g_newHandlerCalls;
  std::set_new_handler(nullptr);
}

// operator new keeps the standard's contract: while the heap fails it calls
// the installed new handler and tries again.
TEST_F(GlobalRefusal, OperatorNewCallsTheNewHandler) {
  g_newHandlerCalls = 0;
  std::set_new_handler(counting_new_handler);
  nuke::memory_manager()->setHooks(refusing_hook, nullptr);
  // The single refusal makes details::alloc throw, allocate catches it and calls the handler, and
  // the second round finds the hook accepting.
  reset_probes(1);
  void* p = nullptr;
  bool threw = false;
  try {
    p = ::operator new(64);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  nuke::memory_manager()->setHooks(nullptr, nullptr);
  std::set_new_handler(nullptr);
  EXPECT_FALSE(threw);
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(1, g_newHandlerCalls);
  ::operator delete(p);
}

TEST(AlignedNew, RefusesImpossibleRequests) {
  volatile size_t huge = SIZE_MAX - 8;  // not a constant, or the compiler objects
  // Alignment 64 needs up to 63 + 8 = 71 extra bytes with 8-byte pointers. Added to SIZE_MAX - 8
  // that would wrap around to 62, so the request has to be rejected before the addition.
  EXPECT_THROW(escape(::operator new(huge, std::align_val_t(64))), std::bad_alloc);
  // Not a power of two: 48 & 47 is 32, and below 3 & 2 is 2, so allocate_aligned throws before it
  // touches the heap. The nothrow form reports that as null.
  EXPECT_EQ(nullptr, ::operator new(64, std::align_val_t(48), std::nothrow));
  EXPECT_THROW(escape(::operator new[](16, std::align_val_t(3))), std::bad_alloc);
}

// Runs in every process and checks what start-up made of the environment;
// StartUp.ChildProcesses runs it under chosen environments.
TEST(StartUp, FollowsEnvironment) {
  // Only the presence of the variable counts; getenv also returns a non-null pointer for an empty
  // value.
  const bool plain = getenv("qx_dont_use_memory_stat") != nullptr;
  nuke::IMemoryManager* manager = nuke::memory_manager();
  EXPECT_EQ(plain, dynamic_cast<PlainMemoryManager*>(manager) != nullptr);
  EXPECT_EQ(!plain, dynamic_cast<StatMemoryManager*>(manager) != nullptr);

  manager->enableStatistics(true);
  Stats before = heap_stats();
  void* p = nuke::details::alloc(64);
  Stats held = heap_stats();
  manager->enableStatistics(false);
  nuke::details::free(p);
  if (plain) {
    EXPECT_EQ(Stats(0, 0), before);
    EXPECT_EQ(Stats(0, 0), held);
  } else {
    EXPECT_EQ(1, blocks_since(before, held));
  }
  ASSERT_NE(nullptr, nuke::buffer_pools());

  const bool monitors = getenv("qx_use_mutex_monitor") != nullptr;
  EXPECT_EQ(monitors, nuke::use_mutex_monitor());
  nuke::IMutexMonitor* monitor = nuke::create_mutex_monitor(nullptr, 0);
  EXPECT_EQ(monitors, monitor != nullptr);
  // With monitors off the pointer is null, and the delete call below is then made with null.
  if (monitor) {
    nuke::DebugMutexMonitor* debug = dynamic_cast<nuke::DebugMutexMonitor*>(monitor);
    ASSERT_NE(nullptr, debug);
    EXPECT_EQ(0, debug->readers());
    EXPECT_EQ(0u, debug->owner());
  }
  nuke::delete_mutex_monitor(monitor);
}

std::string self_path() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  // readlink does not terminate the text, so the length has to come from its result.
  return std::string(buffer, n);
}

// Runs StartUp.FollowsEnvironment in a fresh process whose environment has
// neither variable except as given; the exit status, output in `log`.
int run_child(const std::vector<std::string>& variables, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // A prefix test looking only at position 0. The equals sign is part of it, so a variable whose
    // name merely begins the same way is kept.
    if (entry.rfind("qx_dont_use_memory_stat=", 0) == 0) continue;
    if (entry.rfind("qx_use_mutex_monitor=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), variables.begin(), variables.end());
  // These pointers lead into the strings of env, so they may be collected only once env is
  // complete: a later insertion could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  std::string program = self_path();
  // The filter also keeps the child from running ChildProcesses, which would start further
  // children without end.
  std::string filter = "--gtest_filter=StartUp.FollowsEnvironment";
  char* argv[] = {&program[0], &filter[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncates, so each case leaves only its own output in the shared log path. Standard error is
  // then copied from descriptor 1, which therefore has to be opened first.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly; zero means that the child was started.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and yields -1, which the caller's comparison
  // with 0 rejects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The manager is chosen in a static initialiser before main and never changes, so another
// environment can be tried only in a new process.
TEST(StartUp, ChildProcesses) {
  struct Case {
    const char* note;
    std::vector<std::string> variables;
  };
  // The value 0 still selects the plain heap, since the variable only has to be present.
  const Case cases[] = {
      {"neither variable", {}},
      {"plain heap, empty value", {"qx_dont_use_memory_stat="}},
      {"plain heap, a value", {"qx_dont_use_memory_stat=1"}},
      {"monitors, empty value", {"qx_use_mutex_monitor="}},
      {"both, with values", {"qx_use_mutex_monitor=yes", "qx_dont_use_memory_stat=0"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string log = dir.sub("child.log");
    int status = run_child(c.variables, log);
    std::string output = read_file(log);
    EXPECT_EQ(0, status) << output;
    // An exit status of 0 is not enough: a filter that matches no test also ends successfully, so
    // the log must show that exactly one test passed.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test.")) << output;
  }
}

}  // namespace
