#include "ktvantor/tasks/Queue.hpp"

namespace ktv {
namespace {

std::string queueLabel(std::string label, bool randomize) {
  if (randomize) label += "." + std::to_string(detail::nextProcessUniqueNumber());
  return label;
}

}  // namespace

Queue::Queue(std::string label, bool fast, bool randomize)
    : queue_(queueLabel(std::move(label), randomize), DispatchQueue::Kind::concurrent,
             fast ? QoS::userInitiated : QoS::background) {}

}  // namespace ktv
