#include "ktvantor/tasks/KTQueue.hpp"

#include "ktvantor/core/detail/FreshQueue.hpp"

namespace ktv {

KTQueue::KTQueue(const std::string& name, bool fast)
    : fast_(fast),
      queue_("works.tarvo.ktqueue." + name + "." + std::to_string(detail::nextProcessUniqueNumber()),
             DispatchQueue::Kind::serial, fast ? QoS::userInteractive : QoS::background),
      state_(std::make_shared<State>()) {}

void KTQueue::async(Block block) {
  state_->inQueueCount.fetch_add(1, std::memory_order_acq_rel);
  queue_.async([state = state_, block = std::move(block)] {
    struct Finish {
      State& state;
      ~Finish() { state.inQueueCount.fetch_sub(1, std::memory_order_acq_rel); }
    } finish{*state};
    Running running(*state);
    block();
  });
}

}  // namespace ktv
