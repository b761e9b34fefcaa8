// KTDiluteQueue: spaces blocks out in time.
//
// addToQueue(block) returns at once. Blocks run one at a time in the order added, on the serial
// queue "works.tarvo.ktdilutequeue.<id>", each `delayInterval` seconds after the previous one
// ended (the first one `delayInterval` seconds after it was added to an idle queue). A block may
// add further blocks. A handle: pending blocks keep its state alive and still run.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"

#include <memory>
#include <string>

namespace ktv {

class KTDiluteQueue {
 public:
  KTDiluteQueue(std::string id, double delayInterval);

  void addToQueue(Block block);

  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] double delayInterval() const;
  // Blocks added and not yet finished.
  [[nodiscard]] std::size_t pendingCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ktv
