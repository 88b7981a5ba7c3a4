// The pipe's kept transfer thread.
#include "libs/spipe/pipe_worker.h"

#include <system_error>

// One mutex, one condition variable and two flags hand a single job at a time to a thread made on
// first use. Start sets running_, Loop clears it once the job has returned, and Wait, the
// destructor and a further Start sleep until then.
SpipeWorker::~SpipeWorker() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool SpipeWorker::Start(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  cv_.wait(lock, [&] { return !running_; });
  job_ = std::move(job);
  running_ = true;
  cv_.notify_all();
  return true;
}

void SpipeWorker::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !running_; });
}

void SpipeWorker::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || running_; });
    if (running_) {
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      // Unlocked while the job runs, so that Wait and Start can take mu_ and sleep on the
      // condition.
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the exchange hears it ended
      lock.lock();
      running_ = false;
      cv_.notify_all();
    } else if (stop_) {
      return;
    }
  }
}
