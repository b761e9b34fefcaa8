// Runs a block on a serial queue and a delayed block on the main run loop, then stops the loop.
#include <ktvantor/platform/Dispatch.hpp>
#include <ktvantor/platform/RunLoop.hpp>

#include <cstdio>

int main() {
  ktv::DispatchQueue queue("example.consumer");
  int answer = queue.sync([] { return 42; });

  ktv::RunLoop::main().schedule(0.01, [] { ktv::RunLoop::main().stop(); });
  ktv::RunLoop::main().run();

  std::printf("consumer: linked KTVantor, answer %d\n", answer);
  return answer == 42 ? 0 : 1;
}
