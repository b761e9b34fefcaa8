/*
 * Uploads, downloads and deletes files on an FTP server by running curl as a child process, with
 * the credentials written to a private temporary netrc file instead of the command line. Each run
 * adds common retry and timeout options read from VexUp's atomic settings, streams curl's output
 * into a collector that keeps the last lines and masks the password, and passes progress-meter
 * percentages to the caller. Uploads are first checked by refusal, then registered in taskList_
 * under mutex_ and marked done by uploadDone once curl has returned, whether it succeeded or not.
 * The async variants run the same synchronous paths on one shared concurrent queue, and
 * progressiveUpload splits a file into numbered segments sent one by one through temporary part
 * files.
 */
#include "ktvantor/remote/VexUp.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/files/ZipUtils.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/text/KTId.hpp"
#include "platform/PercentEncoding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ktv {

namespace fs = std::filesystem;

namespace {

// curl is started by absolute path, not looked up in the search path.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kDash = " \xE2\x80\x94 ";  // space, em dash, space
// Upper bound on the lines CurlOutputCollector keeps; older lines are dropped first.
constexpr std::size_t kMaxCollectedLines = 1000;

// Server, path and remote names with CR or LF are refused before curl runs, since a line break
// would split the URL or the FTP command.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Returns an empty view when the text is all whitespace; for example "  ab \n" gives "ab".
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Calls `f` with each trimmed, non-empty piece of `text` split at CR and LF.
template <class F>
void forEachPiece(std::string_view text, F&& f) {
  // The loop allows start to equal the size, so the text after a final break is still looked at;
  // empty pieces such as the gap in "a\r\nb" are dropped, giving "a" and "b".
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of("\r\n", start);
    const auto piece =
        trimmed(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) f(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// A netrc token: as is when plain, else double-quoted with '"' and '\\' escaped; nothing when it
// holds a control character (curl refuses those in netrc credentials, escaped or not).
std::optional<std::string> netrcToken(std::string_view value) {
  // Any byte below space, or DEL, makes the value unusable, escaped or not.
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; })) {
    return std::nullopt;
  }
  // An empty value is not plain, so it comes out as a quoted empty token rather than nothing; for
  // example p"w becomes "p\"w" with the quote escaped.
  const bool plain = !value.empty() && value.find_first_of(" \"\\") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The host of "host", "host:port" or "[v6]:port".
std::string hostOf(const std::string& server) {
  // For example "[::1]:21" gives "::1" and "host:21" gives "host"; without a closing bracket the
  // rest after "[" is used.
  if (server.starts_with("[")) {
    const auto close = server.find(']');
    return server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return server.substr(0, server.find(':'));
}

// The private netrc file of one curl run; removed when the object goes.
class NetrcFile {
 public:
  // Writes the file; nothing (with the reason in `why`) when it cannot be written.
  static std::unique_ptr<NetrcFile> create(const std::string& server, const std::string& user,
                                           const std::string& password, std::string& why) {
    const std::string host = hostOf(server);
    const auto login = netrcToken(user);
    const auto secret = netrcToken(password);
    // The host must be a non-empty token that netrcToken leaves unchanged, so a host with spaces,
    // quotes or backslashes is refused.
    if (host.empty() || !netrcToken(host) || *netrcToken(host) != host || !login || !secret) {
      why = "credenziali o nome del server non validi per il file netrc";
      return nullptr;
    }
    const fs::path dir = folders::temporary();
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto file = std::unique_ptr<NetrcFile>(new NetrcFile(dir / ("ktvexup-" + KTId::newId() + ".netrc")));
    // O_EXCL fails if anything already exists at the path, O_NOFOLLOW refuses a symbolic link
    // there, O_CLOEXEC keeps the descriptor out of child processes, and mode 0600 gives access to
    // the owner only.
    const int fd = ::open(file->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      why = "file netrc non scrivibile: " + std::string(std::strerror(errno));
      // Cleared so the destructor does not unlink a file this call did not create.
      file->path_.clear();
      return nullptr;
    }
    const std::string line = "machine " + host + " login " + *login + " password " + *secret + "\n";
    std::size_t done = 0;
    bool ok = true;
    // Loops over partial writes and retries after EINTR; a zero-byte write counts as failure so
    // the loop cannot spin.
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // The result of close is checked too, since a write error can show up only when the file is
    // closed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      why = "file netrc non scrivibile";
      return nullptr;  // the destructor removes the partial file
    }
    return file;
  }
  // The file therefore lives exactly as long as the owning pointer in runCurl, which spans the
  // whole curl run.
  ~NetrcFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NetrcFile(const NetrcFile&) = delete;
  NetrcFile& operator=(const NetrcFile&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit NetrcFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The settings are read on each call, so a change to VexUp's atomics affects the next run.
// --ssl-reqd is added only when useTLS is set. curl gives up on a transfer slower than
// stallBytesPerSecond for stallSeconds, stops retrying after 1800 seconds, and allows 30 seconds
// for connecting.
std::vector<std::string> commonOptions() {
  std::vector<std::string> args;
  if (VexUp::useTLS.load()) args.emplace_back("--ssl-reqd");
  const std::vector<std::string> rest = {"--retry",
                                         std::to_string(VexUp::retries.load()),
                                         "--retry-delay",
                                         std::to_string(VexUp::retryDelaySeconds.load()),
                                         "--retry-all-errors",
                                         "--retry-max-time",
                                         "1800",
                                         "--connect-timeout",
                                         "30",
                                         "--speed-time",
                                         std::to_string(VexUp::stallSeconds.load()),
                                         "--speed-limit",
                                         std::to_string(VexUp::stallBytesPerSecond.load())};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// One curl run: `before` + the credential arguments + `after`.
struct CurlRun {
  // -1 means curl never started, which describe reports as such.
  std::int32_t exitCode = -1;
  std::string output;
};

// The final argument order is before, then --netrc-file with the temporary path, then after. If
// the netrc file cannot be made, curl is not run and the reason is returned as the output with
// code -1.
CurlRun runCurl(const VexUp& v, const std::string& password, std::vector<std::string> before,
                const std::vector<std::string>& after, const VexUp::ProgressionCallback& progress) {
  std::string why;
  const auto netrc = NetrcFile::create(v.ftpServer(), v.userName(), password, why);
  if (!netrc) return {-1, why};
  before.emplace_back("--netrc-file");
  before.push_back(netrc->path().string());
  before.insert(before.end(), after.begin(), after.end());
  CurlOutputCollector collector;
  // performSync blocks until curl exits; each chunk of output is split into lines, masked,
  // collected and scanned for progress percentages.
  const std::int32_t code = KTShell::performSync(
      {.launchPath = kCurl, .arguments = std::move(before), .outputCallback = [&](const std::string& text) {
         forEachPiece(text, [&](std::string_view piece) {
           // curl -v echoes the FTP login; the password never reaches the output.
           collector.append(piece.starts_with("> PASS") ? std::string("> PASS ****") : std::string(piece));
           if (progress) {
             // A chunk can hold several meter lines, so progress may be called more than once per
             // chunk.
             for (const double p : CurlProgressParser::percentages(std::string(piece))) {
               detail::invokeGuarded("VexUp progressionCallback", progress, p);
             }
           }
         });
       }});
  return {code, collector.text()};
}

// A function-local static, built on first use and shared by every VexUp instance; being
// concurrent, it can run several uploads at once.
DispatchQueue& uploadQueue() {
  static DispatchQueue queue("works.tarvo.vexup.uploadFile", DispatchQueue::Kind::concurrent, QoS::utility);
  return queue;
}

template <class T, class F>
std::future<T> onUploadQueue(F f) {
  // The caller's future becomes ready once the queued closure has run f and stored its result.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  uploadQueue().async([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
  return future;
}

// Uses exit code -1, so message() shows the not-started text followed by the reason.
VexUpOutcome refused(std::string why) {
  return VexUpOutcome{false, -1, std::move(why)};
}

std::string encodedPath(const std::string& path) {
  return detail::percentEncode(path, "/");
}

}  // namespace

// ---- VexUpOutcome ------------------------------------------------------------------------------

std::string VexUpOutcome::describe(std::int32_t exitCode) {
  // Maps known curl exit codes to fixed messages; any other code falls back to a generic text with
  // the number.
  switch (exitCode) {
    case -1:
      return "curl non è partito";
    case 0:
      return "OK";
    case 6:
      return "host non risolto (exit 6)";
    case 7:
      return "connessione al server rifiutata (exit 7)";
    case 9:
      return "accesso alla cartella remota negato (exit 9)";
    case 10:
      return "handshake FTP fallito (exit 10)";
    case 12:
      return "timeout in accept della connessione dati (exit 12)";
    case 13:
      return "PASV rifiutata dal server (exit 13)";
    case 14:
      return "risposta PASV non valida (exit 14)";
    case 18:
      return "trasferimento troncato (exit 18)";
    case 25:
      return "il server ha rifiutato la STOR (exit 25)";
    case 27:
      return "memoria esaurita (exit 27)";
    case 28:
      return "timeout: transfer troppo lento o appeso (exit 28)";
    case 35:
      return "handshake TLS fallito (exit 35)";
    case 55:
      return "invio dati fallito, connessione caduta (exit 55)";
    case 56:
      return "ricezione dati fallita, connessione caduta (exit 56)";
    case 58:
      return "certificato client non leggibile (exit 58)";
    case 60:
      return "certificato del server non verificabile (exit 60)";
    case 64:
      return "il server ha rifiutato il livello TLS richiesto (exit 64)";
    case 67:
      return "credenziali rifiutate (exit 67)";
    case 78:
      return "file remoto inesistente (exit 78)";
    default:
      return "curl exit " + std::to_string(exitCode);
  }
}

// A failure reads as the exit description, a dash, then the joined last output lines; for exit 67
// with output "x" the text is the exit-67 description, the dash, then "x".
std::string VexUpOutcome::message() const {
  if (success) return "Uploaded.";
  std::string text = describe(exitCode);
  if (!output.empty()) text += kDash + output;
  return text;
}

// ---- CurlOutputCollector and the progress parser -----------------------------------------------

void CurlOutputCollector::append(std::string line) {
  // Trims from the front, so after the 1001st append the oldest line is erased and the newest 1000
  // remain.
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  if (lines_.size() > kMaxCollectedLines) lines_.erase(lines_.begin(), lines_.end() - kMaxCollectedLines);
}

std::vector<std::string> CurlOutputCollector::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CurlOutputCollector::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  // Joins at most the last four lines with " / "; with six lines, lines three to six are shown.
  for (auto it = lines_.size() > 4 ? lines_.end() - 4 : lines_.begin(); it != lines_.end(); ++it) {
    if (!out.empty()) out += " / ";
    out += *it;
  }
  return out;
}

std::vector<double> CurlProgressParser::percentages(const std::string& text) {
  std::vector<double> found;
  forEachPiece(text, [&](std::string_view piece) {
    // Skips the two heading lines of curl's progress meter.
    if (piece.find("Dload") != std::string_view::npos || piece.find("% Total") != std::string_view::npos)
      return;
    // A meter line has 12 columns; fewer is a piece of a line cut by a read.
    std::size_t fields = 0;
    // Counts fields by counting where each run of non-blank characters starts.
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] != ' ' && piece[i] != '\t' && (i == 0 || piece[i - 1] == ' ' || piece[i - 1] == '\t'))
        ++fields;
    }
    if (fields < 12) return;
    // The first column holds the percentage. from_chars must use up the whole field, so "45" gives
    // 45.0 while "4k" is rejected.
    const auto field = piece.substr(0, piece.find_first_of(" \t"));
    double value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && end == field.data() + field.size()) found.push_back(value);
  });
  return found;
}

// ---- VexUp -------------------------------------------------------------------------------------

VexUp::VexUp(std::string ftpServer, std::string path, std::string userName, std::string password)
    : ftpServer_(std::move(ftpServer)),
      path_(std::move(path)),
      userName_(std::move(userName)),
      password_(std::move(password)) {}

std::shared_ptr<VexUp> VexUp::setup(std::optional<std::string> ftpServer, std::optional<std::string> path,
                                    std::optional<std::string> userName,
                                    std::optional<std::string> password) {
  // Each argument left out is read from Config; only the path has a non-empty default.
  return std::make_shared<VexUp>(ftpServer ? *ftpServer : Config::get("vexup.server", ""),
                                 path ? *path : Config::get("vexup.path", "/public_html/repository/marlow/"),
                                 userName ? *userName : Config::get("vexup.user", ""),
                                 password ? *password : Config::get("vexup.password", ""));
}

std::vector<std::string> VexUp::uploadArguments(const std::string& localFilePath,
                                                const std::string& remoteFileName) const {
  // Builds, in the same order, the upload arguments that runUpload passes to curl, with
  // --netrc-file placed right after -T.
  std::vector<std::string> args = {"-T", localFilePath, "--netrc-file", "<netrc>"};
  const auto common = commonOptions();
  args.insert(args.end(), common.begin(), common.end());
  args.push_back("ftp://" + ftpServer_ + encodedPath(path_ + remoteFileName));
  args.emplace_back("--ftp-create-dirs");
  return args;
}

std::int64_t VexUp::registerTask(const std::string& stringId, const std::string& localFilePath,
                                 const std::string& remoteFileName, std::optional<std::int64_t> id) {
  std::lock_guard lock(mutex_);
  // A given id is used as is, even if a task already has it; otherwise idCount_ is incremented.
  // With duplicates, getTaskById returns the first match and uploadDone marks them all.
  const std::int64_t processId = id ? *id : ++idCount_;
  taskList_.push_back({stringId, localFilePath, remoteFileName, processId, false});
  return processId;
}

VexUpOutcome VexUp::runUpload(const std::string& localFilePath, const std::string& remoteFileName,
                              const ProgressionCallback& progressionCallback, std::int64_t processId) {
  std::vector<std::string> before = {"-T", localFilePath};
  std::vector<std::string> after = commonOptions();
  after.push_back("ftp://" + ftpServer_ + encodedPath(path_ + remoteFileName));
  after.emplace_back("--ftp-create-dirs");
  const auto run = runCurl(*this, password_, std::move(before), after, progressionCallback);
  // Only exit code 0 counts as success; the collected output is kept in both cases.
  VexUpOutcome outcome{run.exitCode == 0, run.exitCode, run.output};
  if (!outcome.success) {
    std::string line = "VexUp: upload FALLITO di " + localFilePath + " su " + ftpServer_ + path_ +
                       remoteFileName + kDash + VexUpOutcome::describe(outcome.exitCode);
    if (!outcome.output.empty()) line += kDash + outcome.output;
    print(line);
  }
  // Runs after the failure message, whatever the outcome, so the task is marked done even when the
  // upload failed.
  uploadDone(processId);
  return outcome;
}

namespace {
// The reason an upload is refused before curl runs, if any.
std::optional<VexUpOutcome> refusal(const std::string& server, const std::string& path,
                                    const std::string& localFilePath, const std::string& remoteFileName) {
  // Checked in order: server set, local file present, then no line breaks.
  if (server.empty()) return refused("server FTP non configurato");
  std::error_code ec;
  // ec is tested last because file_size returns its largest value on error, which passes the < 1
  // test; the ec check catches that case.
  if (!fs::is_regular_file(localFilePath, ec) || fs::file_size(localFilePath, ec) < 1 || ec) {
    return refused("file locale inesistente: " + localFilePath);
  }
  if (hasLineBreak(remoteFileName) || hasLineBreak(path) || hasLineBreak(server)) {
    return refused("nome remoto non valido (contiene un a capo)");
  }
  return std::nullopt;
}
}  // namespace

VexUpOutcome VexUp::uploadFileResult(const std::string& localFilePath, const std::string& remoteFileName,
                                     ProgressionCallback progressionCallback) {
  // A refused upload returns at once and is never registered as a task.
  if (auto no = refusal(ftpServer_, path_, localFilePath, remoteFileName)) return *no;
  const auto processId = registerTask("", localFilePath, remoteFileName, std::nullopt);
  return runUpload(localFilePath, remoteFileName, progressionCallback, processId);
}

bool VexUp::uploadFileChecked(const std::string& localFilePath, const std::string& remoteFileName,
                              ProgressionCallback progressionCallback) {
  return uploadFileResult(localFilePath, remoteFileName, std::move(progressionCallback)).success;
}

void VexUp::uploadFile(const std::string& stringId, const std::string& localFilePath,
                       const std::string& remoteFileName, std::optional<std::int64_t> id,
                       ProgressionCallback progressionCallback, std::function<void(bool)> callBack) {
  bool success = false;
  // On refusal success stays false, callBack still runs, and no task is registered for stringId.
  if (!refusal(ftpServer_, path_, localFilePath, remoteFileName)) {
    const auto processId = registerTask(stringId, localFilePath, remoteFileName, id);
    success = runUpload(localFilePath, remoteFileName, progressionCallback, processId).success;
  }
  if (callBack) detail::invokeGuarded("VexUp.uploadFile callBack", callBack, success);
}

std::future<VexUpOutcome> VexUp::asyncUploadFileResult(std::string localFilePath, std::string remoteFileName,
                                                       ProgressionCallback progressionCallback) {
  // The closure keeps a raw this, so the VexUp must outlive the queued work.
  return onUploadQueue<VexUpOutcome>([this, localFilePath = std::move(localFilePath),
                                      remoteFileName = std::move(remoteFileName),
                                      progressionCallback = std::move(progressionCallback)] {
    return uploadFileResult(localFilePath, remoteFileName, progressionCallback);
  });
}

std::future<bool> VexUp::asyncUploadFileChecked(std::string localFilePath, std::string remoteFileName,
                                                ProgressionCallback progressionCallback) {
  return onUploadQueue<bool>([this, localFilePath = std::move(localFilePath),
                              remoteFileName = std::move(remoteFileName),
                              progressionCallback = std::move(progressionCallback)] {
    return uploadFileChecked(localFilePath, remoteFileName, progressionCallback);
  });
}

void VexUp::asyncUploadFile(std::string stringId, std::string localFilePath, std::string remoteFileName,
                            std::optional<std::int64_t> id, ProgressionCallback progressionCallback,
                            std::function<void(bool)> callBack) {
  // Nothing is returned; the result arrives only through callBack, on a thread of the upload
  // queue.
  uploadQueue().async([this, stringId = std::move(stringId), localFilePath = std::move(localFilePath),
                       remoteFileName = std::move(remoteFileName), id,
                       progressionCallback = std::move(progressionCallback), callBack = std::move(callBack)] {
    uploadFile(stringId, localFilePath, remoteFileName, id, progressionCallback, callBack);
  });
}

VexUpOutcome VexUp::partialUpload(const std::string& stringId, const std::string& localFilePath,
                                  const std::string& remoteFileName, std::int64_t startByte,
                                  std::int64_t endByte) {
  const fs::path part = folders::temporary() / ("ktvexup-part-" + KTId::newId());
  // The byte range is copied into a temporary part file; if that fails, the partial copy is
  // removed and the failure is reported as a missing local file.
  if (!fu_trimFile(localFilePath, part, startByte, endByte)) {
    std::error_code ec;
    fs::remove(part, ec);
    return refused("file locale inesistente: " + localFilePath);
  }
  VexUpOutcome outcome;
  // refusal also rejects an empty part file, since it needs at least one byte.
  if (auto no = refusal(ftpServer_, path_, part.string(), remoteFileName)) {
    outcome = *no;
  } else {
    // The task records the original file path, while curl sends the part file; no progress
    // callback is passed.
    const auto processId = registerTask(stringId, localFilePath, remoteFileName, std::nullopt);
    outcome = runUpload(part.string(), remoteFileName, {}, processId);
  }
  std::error_code ec;
  // The part file is removed on every path that created it.
  fs::remove(part, ec);
  return outcome;
}

std::string VexUp::segmentName(const std::string& remoteFileName, std::int64_t index) {
  std::string number = std::to_string(index);
  // Pads to at least four digits: 7 gives "name.part0007", while 12345 gives "name.part12345"
  // unchanged.
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return remoteFileName + ".part" + number;
}

VexUpOutcome VexUp::progressiveUpload(const std::string& localFilePath, const std::string& remoteFileName,
                                      std::function<void(double)> callBack, std::optional<std::int64_t> id,
                                      std::int64_t segmentSize) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(localFilePath, ec));
  if (ec || size < 1) return refused("file locale inesistente: " + localFilePath);
  if (segmentSize < 1) return refused("dimensione dei segmenti non valida");
  // Ceiling division. With size 10 and segment size 4 there are 3 segments, with startByte 0, 4, 8
  // and endByte 4, 8, 10.
  const std::int64_t count = (size + segmentSize - 1) / segmentSize;
  VexUpOutcome outcome;
  for (std::int64_t i = 0; i < count; ++i) {
    outcome =
        partialUpload(id ? std::to_string(*id) : std::string(), localFilePath, segmentName(remoteFileName, i),
                      i * segmentSize, std::min(size, (i + 1) * segmentSize));
    // Stops at the first failed segment; segments already sent stay on the server.
    if (!outcome.success) return outcome;
    if (callBack) {
      // Reports the share of segments done, such as 1/3, 2/3 and 1.0 for three segments.
      detail::invokeGuarded("VexUp.progressiveUpload callBack", callBack,
                            static_cast<double>(i + 1) / static_cast<double>(count));
    }
  }
  // Holds the outcome of the last segment.
  return outcome;
}

VexUpOutcome VexUp::downloadFile(const std::string& remoteFileName, const std::string& localFilePath,
                                 bool deleteAfterDownload) {
  // Downloads skip refusal's local file check and test only the server and the line breaks.
  if (ftpServer_.empty()) return refused("server FTP non configurato");
  if (hasLineBreak(remoteFileName) || hasLineBreak(path_))
    return refused("nome remoto non valido (contiene un a capo)");
  std::vector<std::string> after = commonOptions();
  after.push_back("ftp://" + ftpServer_ + encodedPath(path_ + remoteFileName));
  const auto run = runCurl(*this, password_, {"-o", localFilePath}, after, {});
  VexUpOutcome outcome{run.exitCode == 0, run.exitCode, run.output};
  if (!outcome.success) {
    print("VexUp: download FALLITO di " + ftpServer_ + path_ + remoteFileName + kDash + outcome.message());
  } else if (deleteAfterDownload) {
    const auto deleted = deleteRemoteFile(remoteFileName);
    if (!deleted.success)
      print("VexUp: cancellazione FALLITA di " + remoteFileName + kDash + deleted.message());
  }
  return outcome;
}

VexUpOutcome VexUp::deleteRemoteFile(const std::string& remoteFileName) {
  if (ftpServer_.empty()) return refused("server FTP non configurato");
  if (hasLineBreak(remoteFileName) || hasLineBreak(path_))
    return refused("nome remoto non valido (contiene un a capo)");
  const std::string full = path_ + remoteFileName;
  // Everything up to the last "/". For "/a/b/f" the folder is "/a/b/" and onServer is "a/b/f".
  // Without any "/", npos plus one wraps to 0 and the folder is empty.
  const std::string folder = full.substr(0, full.rfind('/') + 1);
  const std::string onServer = full.starts_with("/") ? full.substr(1) : full;
  // -Q sends the DELE command over the connection to the folder URL; the -v output is masked for
  // the PASS line in runCurl.
  const auto run = runCurl(*this, password_, {"-v"},
                           {"ftp://" + ftpServer_ + encodedPath(folder), "-Q", "DELE " + onServer}, {});
  return VexUpOutcome{run.exitCode == 0, run.exitCode, run.output};
}

// Returns the first task with that id, as a copy taken under the lock.
std::optional<VexUpTask> VexUp::getTaskById(std::int64_t processId) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : taskList_) {
    if (t.processId == processId) return t;
  }
  return std::nullopt;
}

std::optional<VexUpTask> VexUp::getTaskByString(const std::string& stringId) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : taskList_) {
    if (t.stringId == stringId) return t;
  }
  return std::nullopt;
}

bool VexUp::isTaskDone(const std::string& stringId) const {
  const auto task = getTaskByString(stringId);
  // False both for an unknown id and for a task that has not finished.
  return task && task->done;
}

void VexUp::uploadDone(std::int64_t processId) {
  std::lock_guard lock(mutex_);
  for (auto& t : taskList_) {
    // Marks every task with the id, so duplicate ids finish together.
    if (t.processId == processId) t.done = true;
  }
}

std::vector<VexUpTask> VexUp::taskList() const {
  std::lock_guard lock(mutex_);
  return taskList_;
}

bool VexUp::zipFile(const std::string& srcPath, const std::string& zipPath) {
  // These zip helpers pass straight through to ZipUtils and touch no VexUp state.
  return ZipUtils::zipFile(srcPath, zipPath);
}
bool VexUp::zipFileList(const std::vector<std::string>& srcPaths, const std::string& zipPath) {
  return ZipUtils::zipFileList(srcPaths, zipPath);
}
std::optional<std::string> VexUp::zipApp(const std::string& appPath,
                                         const std::function<void(double)>& progress) {
  return ZipUtils::zipApp(appPath, progress);
}
bool VexUp::unzipFile(const std::string& zipPath, const std::string& destPath) {
  return ZipUtils::unzipFile(zipPath, destPath);
}
bool VexUp::unzipFolder(const std::string& zipPath, const std::string& destPath) {
  return ZipUtils::unzipFolder(zipPath, destPath);
}
std::optional<std::string> VexUp::unzipFileInTheSameFolder(const std::string& zipPath) {
  return ZipUtils::unzipFileInTheSameFolder(zipPath);
}

}  // namespace ktv
