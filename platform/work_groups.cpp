// The hand-over of groups of work to a few threads, a few groups at a time.
#include "platform/work_groups.h"

#include <system_error>
#include <utility>

std::atomic<bool> g_workGroupsUnderSeams(false);

WorkGroups::WorkGroups(size_t threads, size_t pending)
    : m_threads(threads),
      m_pending(pending > 0 ? pending : 1),
      m_alone(threads == 0 || !work_groups_may_use_threads()) {}

WorkGroups::~WorkGroups() {
  finish();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  for (std::thread& thread : m_pool) thread.join();
}

void WorkGroups::add(std::function<void()> work) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_alone) {
    // At the bound, the caller takes a waiting group itself rather than
    // sleeping until a thread is done with one.
    while (m_outstanding >= m_pending) {
      if (!m_queue.empty()) {
        runFirst(lock);
      } else {
        m_done.wait(lock, [this] { return m_outstanding < m_pending || !m_queue.empty(); });
      }
    }
    // A thread more only while the waiting groups would outnumber the idle
    // threads.
    if (m_queue.size() >= m_idle && m_pool.size() < m_threads) {
      try {
        m_pool.emplace_back([this] { this->work(); });
      } catch (const std::system_error&) {
        // Fewer threads; with none at all, the groups run here.
      }
    }
  }
  if (m_alone || m_pool.empty()) {
    lock.unlock();
    work();
    return;
  }
  m_queue.push_back(std::move(work));
  ++m_outstanding;
  // A busy thread looks at the queue before it sleeps: only an idle one
  // needs waking.
  const bool wake = m_idle > 0;
  lock.unlock();
  if (wake) m_work.notify_one();
}

void WorkGroups::finish() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_queue.empty()) runFirst(lock);
  m_done.wait(lock, [this] { return m_outstanding == 0; });
}

void WorkGroups::work() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    if (m_queue.empty()) return;
    runFirst(lock);
  }
}

void WorkGroups::runFirst(std::unique_lock<std::mutex>& lock) {
  std::function<void()> work = std::move(m_queue.front());
  m_queue.pop_front();
  lock.unlock();
  work();
  lock.lock();
  --m_outstanding;
  m_done.notify_all();
}
