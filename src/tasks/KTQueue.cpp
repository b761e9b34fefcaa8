/*
 * Builds a serial queue whose label ends in a process-unique number and whose QoS follows `fast`;
 * the destructor moves state_ into a final job, so it is released only after the jobs already
 * queued.
 */
#include "ktvantor/tasks/KTQueue.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

namespace ktv {

KTQueue::KTQueue(const std::string& name, bool fast)
    : fast_(fast),
      queue_("works.tarvo.ktqueue." + name + "." + std::to_string(detail::nextProcessUniqueNumber()),
             DispatchQueue::Kind::serial, fast ? QoS::userInteractive : QoS::background),
      state_(std::make_shared<State>()) {}

KTQueue::~KTQueue() {
  queue_.async([state = std::move(state_)] {});
}

}  // namespace ktv
