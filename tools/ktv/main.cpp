// ktv: the framework's capabilities from the command line.
#include "Command.hpp"

#include <algorithm>

namespace ktvtool {
std::vector<CommandEntry>& commandRegistry() {
  static std::vector<CommandEntry> registry;
  return registry;
}
}  // namespace ktvtool

int main(int argc, char** argv) {
  CLI::App app{"ktv: command-line access to the KTVantor framework"};
  app.set_version_flag("--version", std::string("ktv ") + KTV_VERSION);
  app.require_subcommand(0, 1);

  auto& registry = ktvtool::commandRegistry();
  std::sort(registry.begin(), registry.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : registry) entry.setup(app);

  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
  }
  return 0;
}
