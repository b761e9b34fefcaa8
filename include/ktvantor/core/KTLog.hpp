// KTLog: an append-only, day-by-day text log file per named log.
//
// Files live in the user's documents folder: "KTLog/<name>/KTLog_<ddMMMyy>.log", one file per
// local calendar day (the date in the user's locale, e.g. "KTLog_04Dec26.log"); old files are
// never removed. Each call of log() adds one line "<H:mm>: <text>" and a line feed (UTF-8; the
// hour without a leading zero, 24-hour clock).
//
// Ordering and threading: log() may be called from any thread. Each line is appended with one
// write() on a file opened with O_APPEND, and appends to one file from this process are also
// serialised by a lock, so lines from concurrent callers are never lost, torn or interleaved.
// Blocking: log() is synchronous on the caller's thread (open, one write, close); its cost does
// not depend on the size of the day's file.
// Failure: errors while creating folders or writing the file are swallowed; log() never throws.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ktv {

class KTLog {
 public:
  // `name` becomes the log's folder name: it must be one non-empty file name (not "." or "..",
  // without "/" or NUL); anything else throws std::invalid_argument.
  explicit KTLog(std::string name);

  // The process-wide log named "KTCustomLog" that protocol traces and KTCustomLogVC::log write to.
  [[nodiscard]] static KTLog& shared();

  [[nodiscard]] const std::string& name() const { return name_; }

  // The log's folder: <documents>/KTLog/<name>. Creates the "KTLog" folder (with intermediate
  // folders) when it is missing; a failure to create it is ignored.
  [[nodiscard]] std::filesystem::path logFolderUrl() const;
  // Today's file in the log's folder; creates the log's folder when it is missing.
  [[nodiscard]] std::filesystem::path logFileUrl() const;

  // Appends "<H:mm>: <text>\n" to today's file, creating the file and its folders when needed.
  void log(std::string_view text) const;

  // The file name for the local day of `date` ("KTLog_" + "ddMMMyy" + ".log") and the line written
  // at `date` ("H:mm" + ": " + text + "\n"), both in the user's locale.
  [[nodiscard]] static std::string fileNameFor(Date date);
  [[nodiscard]] static std::string lineFor(Date date, std::string_view text);

 private:
  std::string name_;
};

}  // namespace ktv
