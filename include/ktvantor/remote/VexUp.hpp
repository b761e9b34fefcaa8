// VexUp: moves files to and from an FTP repository by running "/usr/bin/curl" through KTShell, one
// process per transfer, with a fixed set of retry and stall options, credentials in a private
// netrc file, a task list for asynchronous uploads, progress read from curl's meter and outcomes
// whose messages explain curl's exit codes in Italian. FTPUpload writes a block of bytes to an FTP
// URL through the shared HttpSession.
//
// Credentials: each run writes a netrc file "ktvexup-<id>.netrc" in the temporary folder, created
// exclusively (O_EXCL) with mode 0600 and deleted when curl has ended, whatever happened (also when
// curl could not be launched). When it cannot be written the transfer is refused (exit code -1); a
// user name or password is never put on the command line. Values with white space, quotes or
// backslashes are written quoted, with curl's escapes, so they cannot add a netrc entry.
// Remote names: a carriage return or line feed in a remote name or path is refused (exit code -1)
// because it would smuggle FTP commands; other characters are percent-encoded in the URL.
//
// Threading: a VexUp may be used from several threads; its task list is locked. Synchronous forms
// block the caller until curl ends; asynchronous forms run on a concurrent queue labelled
// "works.tarvo.vexup.uploadFile" and deliver their result there. Failures never throw: they are
// outcomes (or false) and printed lines.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

// The result of one curl run.
struct VexUpOutcome {
  bool success = false;
  std::int32_t exitCode = -1;  // -1 when curl did not run
  std::string output;          // the tail of curl's output, or why the transfer was refused

  // "Uploaded." on success; otherwise describe(exitCode), then " — " and `output` when not empty.
  [[nodiscard]] std::string message() const;
  // The Italian text of a curl exit code ("credenziali rifiutate (exit 67)", "curl exit 99").
  [[nodiscard]] static std::string describe(std::int32_t exitCode);
};

struct VexUpTask {
  std::string stringId;  // the caller's key
  std::string localFilePath;
  std::string remoteFileName;
  std::int64_t processId = 0;
  bool done = false;
};

// Collects curl's output lines; the text is the last 4 joined by " / ". Thread-safe. Keeps at
// most the last 1000 lines (a long upload prints a meter line every second).
class CurlOutputCollector {
 public:
  void append(std::string line);
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads curl's progress meter: each piece of output is split at CR and LF and trimmed; header
// lines (containing "Dload" or "% Total"), lines with fewer than the meter's 12 columns (pieces of
// a line cut by a read, curl's messages) and lines whose first field is not a number are skipped;
// the first field of a data line is the percentage done.
class CurlProgressParser {
 public:
  // The percentages found in `text`, in order.
  [[nodiscard]] static std::vector<double> percentages(const std::string& text);
};

class VexUp {
 public:
  using ProgressionCallback = std::function<void(double percentage)>;

  // Class-level settings read when a run's arguments are built (tests shorten them).
  static inline std::atomic<int> stallSeconds{600};         // "--speed-time"
  static inline std::atomic<int> stallBytesPerSecond{256};  // "--speed-limit"
  static inline std::atomic<bool> useTLS{false};            // "--ssl-reqd" first
  static inline std::atomic<int> retries{3};                // "--retry"
  static inline std::atomic<int> retryDelaySeconds{5};      // "--retry-delay"

  // `ftpServer` is a host name, optionally with ":port", no scheme; `path` a folder with leading
  // and trailing "/".
  VexUp(std::string ftpServer, std::string path, std::string userName, std::string password);
  VexUp(const VexUp&) = delete;
  VexUp& operator=(const VexUp&) = delete;

  // A VexUp on the configured repository (ktv::Config): "vexup.server", "vexup.path" (default
  // "/public_html/repository/marlow/"), "vexup.user", "vexup.password"; given values win.
  [[nodiscard]] static std::shared_ptr<VexUp> setup(std::optional<std::string> ftpServer = std::nullopt,
                                                    std::optional<std::string> path = std::nullopt,
                                                    std::optional<std::string> userName = std::nullopt,
                                                    std::optional<std::string> password = std::nullopt);

  [[nodiscard]] const std::string& ftpServer() const { return ftpServer_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& userName() const { return userName_; }

  // Uploads (see the file comment). Refused before curl runs: an empty server ("server FTP non
  // configurato"), a missing or empty local file ("file locale inesistente: " + path). A failure
  // prints "VexUp: upload FALLITO di <local> su <server><path><name> — <describe>[ — <output>]".
  [[nodiscard]] VexUpOutcome uploadFileResult(const std::string& localFilePath,
                                              const std::string& remoteFileName,
                                              ProgressionCallback progressionCallback = {});
  [[nodiscard]] bool uploadFileChecked(const std::string& localFilePath, const std::string& remoteFileName,
                                       ProgressionCallback progressionCallback = {});
  // Registers the task under `stringId` (process id `id`, or a new one) and calls `callBack`
  // with the success when curl has ended.
  void uploadFile(const std::string& stringId, const std::string& localFilePath,
                  const std::string& remoteFileName, std::optional<std::int64_t> id = std::nullopt,
                  ProgressionCallback progressionCallback = {},
                  std::function<void(bool success)> callBack = {});

  [[nodiscard]] std::future<VexUpOutcome> asyncUploadFileResult(std::string localFilePath,
                                                                std::string remoteFileName,
                                                                ProgressionCallback progressionCallback = {});
  [[nodiscard]] std::future<bool> asyncUploadFileChecked(std::string localFilePath,
                                                         std::string remoteFileName,
                                                         ProgressionCallback progressionCallback = {});
  void asyncUploadFile(std::string stringId, std::string localFilePath, std::string remoteFileName,
                       std::optional<std::int64_t> id = std::nullopt,
                       ProgressionCallback progressionCallback = {},
                       std::function<void(bool success)> callBack = {});

  // Uploads the bytes [startByte, endByte) of the file (cut into a temporary file with
  // fu_trimFile) under `remoteFileName`.
  [[nodiscard]] VexUpOutcome partialUpload(const std::string& stringId, const std::string& localFilePath,
                                           const std::string& remoteFileName, std::int64_t startByte,
                                           std::int64_t endByte);
  // Uploads the file in segments of `segmentSize` bytes named "<remoteFileName>.part0000",
  // ".part0001", ... (the file is their concatenation in name order); `callBack` gets the fraction
  // of segments done after each one. Stops at the first failure, whose outcome it returns.
  VexUpOutcome progressiveUpload(const std::string& localFilePath, const std::string& remoteFileName,
                                 std::function<void(double progression)> callBack,
                                 std::optional<std::int64_t> id, std::int64_t segmentSize);
  // The name of segment `index` of a progressive upload.
  [[nodiscard]] static std::string segmentName(const std::string& remoteFileName, std::int64_t index);

  // Downloads `path` + name to the local file; then, with `deleteAfterDownload` and success,
  // deletes the remote file.
  [[nodiscard]] VexUpOutcome downloadFile(const std::string& remoteFileName, const std::string& localFilePath,
                                          bool deleteAfterDownload = false);
  // Deletes `path` + name on the server ("DELE", sent after login, before anything else).
  [[nodiscard]] VexUpOutcome deleteRemoteFile(const std::string& remoteFileName);

  // Task list.
  [[nodiscard]] std::optional<VexUpTask> getTaskById(std::int64_t processId) const;
  [[nodiscard]] std::optional<VexUpTask> getTaskByString(const std::string& stringId) const;
  [[nodiscard]] bool isTaskDone(const std::string& stringId) const;
  void uploadDone(std::int64_t processId);
  [[nodiscard]] std::vector<VexUpTask> taskList() const;

  // Archive operations (ZipUtils).
  static bool zipFile(const std::string& srcPath, const std::string& zipPath);
  static bool zipFileList(const std::vector<std::string>& srcPaths, const std::string& zipPath);
  static std::optional<std::string> zipApp(const std::string& appPath,
                                           const std::function<void(double)>& progress = {});
  static bool unzipFile(const std::string& zipPath, const std::string& destPath);
  static bool unzipFolder(const std::string& zipPath, const std::string& destPath);
  static std::optional<std::string> unzipFileInTheSameFolder(const std::string& zipPath);

  // The arguments of an upload, without the credential arguments' path (for tests and logs:
  // "--netrc-file" is followed by "<netrc>").
  [[nodiscard]] std::vector<std::string> uploadArguments(const std::string& localFilePath,
                                                         const std::string& remoteFileName) const;

 private:
  std::int64_t registerTask(const std::string& stringId, const std::string& localFilePath,
                            const std::string& remoteFileName, std::optional<std::int64_t> id);
  VexUpOutcome runUpload(const std::string& localFilePath, const std::string& remoteFileName,
                         const ProgressionCallback& progressionCallback, std::int64_t processId);

  std::string ftpServer_;
  std::string path_;
  std::string userName_;
  std::string password_;
  mutable std::mutex mutex_;
  std::vector<VexUpTask> taskList_;
  std::int64_t idCount_ = 0;
};

// Writes a block of bytes to "ftp://" + baseUrl + directoryPath + fileName through the shared
// HttpSession, the user name and password handed to libcurl as options (never in the URL).
class FTPUpload {
 public:
  FTPUpload(std::string baseUrl, std::string userName, std::string password, std::string directoryPath);
  // Calls `success` on the session's delivery thread; prints "Could not open stream" on failure.
  void send(Data data, const std::string& fileName, std::function<void(bool)> success);
  // The same, blocking; refused (false) on the session's delivery thread.
  [[nodiscard]] bool sendSync(Data data, const std::string& fileName);
  // Creates the folder `directoryPath` + `folder` (missing parents included); false, printing
  // "Could not open stream", when it cannot.
  [[nodiscard]] bool createFolder(const std::string& folder);

 private:
  std::string url(const std::string& fileName) const;
  std::string baseUrl_;
  std::string userName_;
  std::string password_;
  std::string directoryPath_;
};

}  // namespace ktv
