// The spin lock's acquisition loop and its staged back-off.
#include "runtime/spin_mutex.h"

#include <sched.h>
#include <time.h>

namespace nuke {
namespace {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

void sleep_for(long nanoseconds) {
  timespec pause = {0, nanoseconds};
  nanosleep(&pause, nullptr);
}

// The longer a thread has waited, the less processor time it spends waiting:
// first pauses, then yields, then sleeps that settle at 10 ms.
void back_off(unsigned attempt) {
  if (attempt < 10) {
    cpu_pause();
  } else if (attempt < 20) {
    for (int i = 0; i < 50; ++i) cpu_pause();
  } else if (attempt < 22) {
    sched_yield();
  } else if (attempt < 24) {
    sleep_for(0);
  } else if (attempt < 26) {
    sleep_for(1000000);
  } else {
    sleep_for(10000000);
  }
}

}  // namespace

// Spins on a plain read and tries the exchange only when the word reads free,
// so waiting threads do not keep the cache line in exclusive state.
void SpinMutex::lock() {
  for (unsigned attempt = 0;;) {
    if (m_word.load(std::memory_order_relaxed) == 0) {
      int32_t expected = 0;
      if (m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return;
      }
    }
    back_off(attempt);
    if (attempt < 26) ++attempt;  // 26 and beyond all sleep 10 ms
  }
}

void SpinMutex::unlock() { m_word.fetch_sub(1, std::memory_order_release); }

}  // namespace nuke
