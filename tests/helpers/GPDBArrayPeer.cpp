// A second process holding a GPDBArray on the same table, for the convergence tests.
// Usage: ktv_gpdbarray_peer <table> <local file> [add <id>:<text> | localonly <id>:<text>]...
// Reaches the service through the gpdb.* settings (KTV_GPDB_* variables). Adds its elements, then
// polls every 0.2 s and prints "ids: a,b,c" (sorted) whenever the set of elements changes, until
// it is stopped.
#include "gpdb/Note.hpp"
#include "ktvantor/gpdb/GPDBArray.hpp"

#include <csignal>
#include <iostream>
#include <set>
#include <thread>

using ktvtest::Note;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ktv::setPrintSink([](std::string_view) {});
  auto array = ktv::GPDBArray<Note>::make({.appName = "convergence",
                                           .tableName = argv[1],
                                           .localStorageUrl = std::filesystem::path(argv[2]),
                                           .cloudPollingInterval = 0.2});
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string verb = argv[i];
    const std::string arg = argv[i + 1];
    const auto colon = arg.find(':');
    array->addOrUpdate(Note{arg.substr(0, colon), arg.substr(colon + 1)}, verb == "localonly");
  }
  std::string last = "-";
  for (;;) {
    std::set<std::string> ids;
    for (const auto& note : array->elements()) ids.insert(note.id);
    std::string line;
    for (const auto& id : ids) line += (line.empty() ? "" : ",") + id;
    if (line != last) {
      std::cout << "ids: " << line << std::endl;
      last = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
