// KTBackgroundSerialExecutor: a dedicated worker thread that runs submitted tasks in order.
//
// - execute(task) returns at once; the worker runs tasks in submission order.
// - flush() runs, on the caller's thread, every task still waiting, until none is left. Tasks the
//   worker has already taken may run at the same time as those flush runs.
// - Destruction stops the worker after it has run the tasks already submitted (nothing is lost) and
//   joins it; destroying the executor from one of its own tasks detaches the worker instead.
// Thread-safe. An exception thrown by a task is printed and the worker goes on.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace ktv {

class KTBackgroundSerialExecutor {
 public:
  KTBackgroundSerialExecutor();
  ~KTBackgroundSerialExecutor();
  KTBackgroundSerialExecutor(const KTBackgroundSerialExecutor&) = delete;
  KTBackgroundSerialExecutor& operator=(const KTBackgroundSerialExecutor&) = delete;

  void execute(std::function<void()> task);
  void flush();

 private:
  struct State;  // shared with the worker, so a task may destroy the executor
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace ktv
