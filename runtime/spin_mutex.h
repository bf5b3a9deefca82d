// A one-word busy-waiting lock with a staged back-off (pause, yield, sleep).
// Not recursive, not fair, no owner recorded.
#pragma once

#include <atomic>
#include <cstdint>

namespace nuke {

class SpinMutex {
 public:
  SpinMutex() : m_word(0) {}
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;
  void lock();
  // Only the holder may call it.
  void unlock();
  // For tests: the raw word, 0 when free and 1 when held.
  int32_t value() const { return m_word.load(); }

 private:
  std::atomic<int32_t> m_word;
};

}  // namespace nuke
