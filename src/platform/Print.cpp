/*
 * Sends each printed line to the installed sink, or to stdout with a newline when no sink is set;
 * one mutex serializes printing and sink replacement.
 */
#include "ktvantor/platform/Print.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ktv {
namespace {
struct PrintState {
  std::mutex mutex;
  PrintSink sink;
};
PrintState& printState() {
  static auto* state = new PrintState;  // never destroyed: printing stays valid during exit
  return *state;
}
}  // namespace

void print(std::string_view line) {
  auto& state = printState();
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(line);
    return;
  }
  // The line and its newline go out in one write and are flushed at once.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void setPrintSink(PrintSink sink) {
  auto& state = printState();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace ktv
