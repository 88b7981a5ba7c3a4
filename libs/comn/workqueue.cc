/*
 * Runs posted callbacks on a fixed set of threads that share one first-in, first-out deque.
 * Posting appends a job under mu and wakes one worker, which takes the front job and runs it with
 * mu released. Stopping moves the jobs and threads out under mu, then calls the hooks, joins the
 * workers and cancels what was left, in that order. Posting needs a started queue, while the
 * thread count can be set only when the queue is not running.
 */
#include "libs/comn/workqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

struct QvWorkQueue {
  struct Job {
    QvWorkFn run;
    QvWorkFn cancel;
    void* context;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::vector<std::thread> threads;
  int nThreads = 1;
  bool bRunning = false;
  bool bStopping = false;
  std::mutex hookMu;  // held while the hooks run, so removing one waits for its call
  std::vector<std::pair<QvWorkFn, void*>> hooks;

  void worker() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return bStopping || !jobs.empty(); });
      if (bStopping) return;
      Job job = jobs.front();
      jobs.pop_front();
      // mu is free while the job runs, so other workers can take jobs and the job itself may post
      // more.
      lock.unlock();
      job.run(job.context);
      lock.lock();
    }
  }
};

KstStatus qvWQ_Create(QVWQHANDLE* queue) {
  if (queue == nullptr) return KST_E_INVALID_ARG;
  *queue = new (std::nothrow) QvWorkQueue();
  return *queue ? KST_OK : KST_E_FAIL;
}

KstStatus qvWQ_SetOption(QVWQHANDLE q, int32_t option, intptr_t value, int32_t) {
  if (q == nullptr || option != QVWQ_OPT_THREADS || value < 1 || value > 64) return KST_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(q->mu);
  if (q->bRunning) return KST_E_FAIL;
  q->nThreads = static_cast<int>(value);
  return KST_OK;
}

KstStatus qvWQ_Start(QVWQHANDLE q) {
  if (q == nullptr) return KST_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(q->mu);
  if (q->bRunning) return KST_E_FAIL;
  q->bStopping = false;
  try {
    for (int i = 0; i < q->nThreads; ++i) q->threads.emplace_back([q] { q->worker(); });
  } catch (...) {
    q->bStopping = true;
    q->cv.notify_all();
    // Threads already created need mu to see bStopping and return, so joining with it held would
    // deadlock. It is locked again afterwards because the guard unlocks it on return.
    q->mu.unlock();
    for (auto& t : q->threads) t.join();
    q->mu.lock();
    q->threads.clear();
    return KST_E_FAIL;
  }
  q->bRunning = true;
  return KST_OK;
}

KstStatus qvWQ_Stop(QVWQHANDLE q) {
  if (q == nullptr) return KST_E_INVALID_ARG;
  std::deque<QvWorkQueue::Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (!q->bRunning) return KST_OK;
    q->bRunning = false;
    q->bStopping = true;
    // Done under the same lock that clears bRunning, so a later post is refused and cannot add a
    // job behind the swap.
    dropped.swap(q->jobs);
    threads.swap(q->threads);
  }
  {
    std::lock_guard<std::mutex> lock(q->hookMu);
    for (auto& [hook, context] : q->hooks) hook(context);
  }
  // Wakes the idle workers; a busy one sees bStopping once its job returns.
  q->cv.notify_all();
  for (auto& t : threads) t.join();
  for (auto& job : dropped)
    if (job.cancel) job.cancel(job.context);
  return KST_OK;
}

KstStatus qvWQ_Release(QVWQHANDLE q) {
  if (q == nullptr) return KST_OK;
  kst_ignore(qvWQ_Stop(q), "fails only for a null queue");
  delete q;
  return KST_OK;
}

KstStatus qvWQ_Post(QVWQHANDLE q, QvWorkFn run, QvWorkFn cancel, void* context) {
  if (q == nullptr || run == nullptr) return KST_E_INVALID_ARG;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (!q->bRunning) return KST_E_FAIL;
    q->jobs.push_back({run, cancel, context});
  }
  q->cv.notify_one();
  return KST_OK;
}

KstStatus qvWQ_AddStopHook(QVWQHANDLE q, QvWorkFn hook, void* context) {
  if (q == nullptr || hook == nullptr) return KST_E_INVALID_ARG;
  try {
    std::lock_guard<std::mutex> lock(q->hookMu);
    q->hooks.emplace_back(hook, context);
    return KST_OK;
  } catch (...) {
    return KST_E_FAIL;
  }
}

KstStatus qvWQ_RemoveStopHook(QVWQHANDLE q, QvWorkFn hook, void* context) {
  if (q == nullptr) return KST_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(q->hookMu);
  // Removes the first matching pair only, so a hook added twice needs two removals.
  for (auto it = q->hooks.begin(); it != q->hooks.end(); ++it)
    if (it->first == hook && it->second == context) {
      q->hooks.erase(it);
      return KST_OK;
    }
  return KST_E_NOT_FOUND;
}
