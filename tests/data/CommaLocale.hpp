// A process locale whose decimal separator is a comma, for checking that texts meant as data do
// not follow the locale. The machine may have no such locale installed, so a minimal one (only
// LC_NUMERIC) is compiled with localedef into the temporary home on first use.
#pragma once

#include "support/TestEnvironment.hpp"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ktvtest {

// Switches LC_NUMERIC to the comma locale while it lives, then back to "C".
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    static const std::filesystem::path folder = build();
    ::setenv("LOCPATH", folder.c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "ktv_comma") != nullptr;
    ::unsetenv("LOCPATH");
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, "C"); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  [[nodiscard]] bool active() const { return active_; }

 private:
  static std::filesystem::path build() {
    const auto folder = temporaryHome() / "locales";
    std::filesystem::create_directories(folder);
    const auto source = folder / "comma.src";
    std::ofstream(source)
        << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    // -c: the other categories are missing on purpose (localedef then warns and exits 1).
    const std::string command =
        "localedef -c -i '" + source.string() + "' '" + (folder / "ktv_comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    return folder;
  }

  bool active_ = false;
};

}  // namespace ktvtest
