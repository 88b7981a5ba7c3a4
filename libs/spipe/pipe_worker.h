// The thread that runs a pipe's transfers, kept from one exchange to the next: an exchange
// hands it the transfer and waits for its end, where it would otherwise start and end a
// thread each time (about 0.1 ms of system time on a loaded machine). Started on first use;
// asleep on a condition while no transfer runs. One exchange at a time uses it.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SpipeWorker {
 public:
  SpipeWorker() = default;
  SpipeWorker(const SpipeWorker&) = delete;
  SpipeWorker& operator=(const SpipeWorker&) = delete;
  // Waits for a job still running, then ends and joins the thread.
  ~SpipeWorker();
  // Runs job on the worker thread. False when the thread cannot be started (job not run).
  bool Start(std::function<void()> job);
  // Waits until the job of the last Start has returned.
  void Wait();

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool running_ = false;  // job_ handed over and not yet returned
  bool stop_ = false;
  std::thread thread_;
};
