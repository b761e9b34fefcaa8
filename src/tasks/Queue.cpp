#include "ktvantor/tasks/Queue.hpp"

namespace ktv {
namespace {

std::string queueLabel(std::string label, bool randomize) {
  if (randomize) {
    // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on `label += "." + text`.
    label.push_back('.');
    label.append(std::to_string(detail::nextProcessUniqueNumber()));
  }
  return label;
}

}  // namespace

Queue::Queue(std::string label, bool fast, bool randomize)
    : queue_(queueLabel(std::move(label), randomize), DispatchQueue::Kind::concurrent,
             fast ? QoS::userInitiated : QoS::background) {}

}  // namespace ktv
