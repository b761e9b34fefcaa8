// KTAN: distributed jobs between running copies of an application. A master cuts its work into
// jobs, writes each to the job board "KTAN.bbtable", asks a waiting node through KT4
// ("KTAN.submitRequest") and collects the results; a slave announces itself in "KTAN.xutable",
// accepts one job at a time, runs it through its KTANExecutionUnit and answers "KTAN.results" or
// "KTAN.error". Input and result files travel through KTANFileStore (the FTP repository, or
// GPDBData rows when no FTP account is configured).
//
// Job board row: ID job id, STR0 ownerId, STR1 executorId, STR2 status name, STR3 className,
// STR4 batchName, NUM0 status value, NUM1 segment, NUM2 segmentCount, URL remotePathEncoded,
// META64 base64 of the parameters, DATE0 the last change, DATE1 the deadline (change + timeout).
// Unit row: ID the node's address, STR0 displayName, STR1 className, STR2 status text, STR3 host
// name, NUM0 last activity (seconds), DATE0 last activity.
// remotePathEncoded: base64 of the JSON array of the remote paths ("ftp:<name>" or
// "gpdbdata:<blob id>", see KTANFileStore).
// The master writes the row whole when it posts, takes back or ends a job; the node running a job
// writes its own progress (Remote Downloading, Remote Executing, Remote Posting Results) with an
// update of STR1, STR2, NUM0, DATE0 and DATE1 that only moves the row forward and only while the
// row is held by that node or by nobody. The master reads those statuses back every 2 seconds
// while its jobs are out, so its observer sees them too.
//
// Master's rules: each waiting node is asked for one job at a time, jobs in segment order. A
// refusal, or no answer within 10 seconds, leaves that node alone for a while and offers the job
// to another; an accepted job with no result past its timeout is taken back from its node and
// offered again (never to that node); results from a node that no longer holds the job are
// ignored, so a job completes once. A "KTAN.error" goes to errorHandler and ends the job: its
// callback receives the error text. With `executeLocally` and a local execution unit, a master
// runs a posted job itself (Local Executing) when no node is free for it, one job at a time.
// Remote input files are removed when their job is done, result files once fetched.
//
// Threading: jobs and the node's state are guarded; callbacks, the error handler and the
// notification "works.tarvo.ktan.notification" come from background threads.
#pragma once

#include "ktvantor/gpdb/GPDBData.hpp"
#include "ktvantor/messaging/KT4.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class VexUp;

// Where job files travel. With an FTP account configured ("vexup.server", "vexup.user",
// "vexup.password" of ktv::Config) files go through VexUp into the folder "ktan.filePath"
// (default "/public_html/repository/ktan/") as "<fresh id>_<file name>", remote path
// "ftp:<fresh id>_<file name>"; without one they are GPDBData rows, remote path
// "gpdbdata:<blob id>". A reader follows the kind written in the path, so both ends of an FTP
// path need the account and the same folder. Blocking; any thread.
class KTANFileStore {
 public:
  explicit KTANFileStore(const std::string& appId);
  [[nodiscard]] bool usesFtp() const { return ftp_ != nullptr; }
  // The remote path of the uploaded file, or nothing.
  [[nodiscard]] std::optional<std::string> upload(const std::filesystem::path& file);
  // Fetches the file into `folder` under its own name (its last path component only).
  [[nodiscard]] std::optional<std::filesystem::path> download(const std::string& remotePath,
                                                              const std::filesystem::path& folder);
  bool remove(const std::string& remotePath);
  // Removes every path given (best effort), for uploads that are no longer needed.
  void removeAll(const std::vector<std::string>& remotePaths);

 private:
  GPDBData data_;
  std::shared_ptr<VexUp> ftp_;  // none without an FTP account
};

// What really runs a job: an application implements it for the classes it knows.
class KTANExecutionUnit {
 public:
  struct Result {
    bool ok = false;
    std::string resultParameters;
    std::vector<std::filesystem::path> resultFiles;
    std::string error;  // when not ok
  };
  virtual ~KTANExecutionUnit() = default;
  // Runs one job; `workFolder` is an empty folder for result files. Called on a background thread.
  virtual Result execute(const std::string& className, const std::string& parameters,
                         const std::vector<std::filesystem::path>& inputFiles,
                         const std::filesystem::path& workFolder) = 0;
};

// Class "hash": for each input file a line "<file name> <md5 hex> <murmur hash>" in the result
// parameters (the murmur hash of KTMurmurHash with seed 0).
class KTANHashUnit final : public KTANExecutionUnit {
 public:
  static constexpr std::string_view kClassName = "hash";
  Result execute(const std::string& className, const std::string& parameters,
                 const std::vector<std::filesystem::path>& inputFiles,
                 const std::filesystem::path& workFolder) override;
};

// A node as it announces itself in "KTAN.xutable" (the "Shared Computing Nodes" list): its
// address, its host name (`ip`: the name the node gives, no outside lookup), display name, job
// class, status text and last announcement.
struct KTANExecutionUnitForNet {
  std::string id;
  std::string ip;
  std::string displayName;
  std::string className;
  std::string status;
  Date lastActivityDate;
};

class KTAN : public std::enable_shared_from_this<KTAN> {
 public:
  static constexpr std::string_view kNotification = "works.tarvo.ktan.notification";
  static constexpr std::string_view kJobTable = "KTAN.bbtable";
  static constexpr std::string_view kUnitTable = "KTAN.xutable";

  enum class Status : std::uint8_t { idle, executingAsMaster, executingAsSlave, slaveWaiting };
  // "Idle", "Executing as Master", "Executing as Slave", "Slave Waiting".
  [[nodiscard]] static std::string_view rawValue(Status status);
  // "KTAN_Status_00000" .. "KTAN_Status_00003".
  [[nodiscard]] static std::string statusImageName(Status status);

  class Job {
   public:
    enum class Status : std::uint8_t {
      toDo,
      uploadingFiles,
      posting,
      posted,
      remoteWaiting,
      remoteDownloadingFiles,
      remoteExecuting,
      localExecuting,
      remoteUploadingResults,
      localDownloadingResults,
      done
    };
    // "Waiting", "Uploading File", ... "Done".
    [[nodiscard]] static std::string_view displayText(Status status);
    [[nodiscard]] static std::string_view caseName(Status status);

    using Callback = std::function<void(const std::optional<std::string>& resultParameters,
                                        const std::vector<std::filesystem::path>& resultFiles,
                                        const std::optional<std::string>& error)>;

    // The master's job.
    Job(std::string id, std::string className, std::string batchName, int segment, int segmentCount,
        std::string ownerId, std::string parameters, std::vector<std::filesystem::path> fileUrlList,
        double timeout, Callback callback);
    // The slave's job, from a board row.
    Job(std::string id, std::string className, std::string batchName, int segment, int segmentCount,
        std::string ownerId, std::string parameters, const std::string& remotePathEncoded);

    std::string id, className, batchName;
    int segment = 0, segmentCount = 0;
    std::string ownerId;
    std::string parameters;
    std::vector<std::filesystem::path> fileUrlList;
    std::vector<std::string> remotePathList;
    std::optional<std::string> resultParameters;
    std::vector<std::filesystem::path> resultFileUrlList;
    Status status = Status::toDo;
    std::int64_t timeStamp = 0;   // milliseconds since 1970
    std::int64_t acceptedAt = 0;  // milliseconds since 1970, when a node accepted it
    double timeout = 60;
    std::optional<std::string> executorId;
    std::optional<std::string> error;
    Callback callback;

    [[nodiscard]] static std::string encodeRemotePaths(const std::vector<std::string>& paths);
    [[nodiscard]] static std::vector<std::string> decodeRemotePaths(const std::string& encoded);
    friend bool operator<(const Job& a, const Job& b) { return a.timeStamp < b.timeStamp; }
  };

  struct Options {
    // Kept per application (user-defaults keys "KTAN.displayName.<appId>", "KTAN.className.<appId>"):
    // an empty value takes the stored one.
    std::string displayName;
    std::string className;
    std::shared_ptr<KTANExecutionUnit> localExecutionUnit;
    std::string appId = "KTAN";
    std::optional<std::string> um4UserId;  // default: "KTAN.um4UserId.<appId>", made once
    std::optional<double> defaultTimeout;
    std::filesystem::path workFolder;  // default: caches/KTAN/<address>
    double unitAnnounceInterval = 5;   // seconds between announcements of a waiting slave
    // A master with a localExecutionUnit runs a posted job itself when no node is free for it.
    bool executeLocally = false;
  };

  // Creates the node: removes its stale messages and jobs, starts its KT4 endpoint (1-second polls).
  static std::shared_ptr<KTAN> make(Options options);
  ~KTAN();
  KTAN(const KTAN&) = delete;
  KTAN& operator=(const KTAN&) = delete;

  [[nodiscard]] const std::string& displayName() const { return options_.displayName; }
  [[nodiscard]] const std::string& className() const { return options_.className; }
  [[nodiscard]] const std::string& um4UserId() const { return um4UserId_; }
  [[nodiscard]] Status status() const;
  [[nodiscard]] std::string statusImage() const { return statusImageName(status()); }
  [[nodiscard]] bool enabled() const { return enabled_; }
  std::size_t pendingCueCount = 10;

  // Offers this node's capacity (slaveWaiting) or withdraws it (idle).
  void setSlaveWaiting(bool waiting);
  // Hands jobs to the node as master; each runs as described above.
  void submit(std::vector<std::shared_ptr<Job>> jobs);
  [[nodiscard]] std::vector<std::shared_ptr<Job>> jobsForListing() const;
  // The nodes of application `appId` that announced themselves within `freshSeconds` (of one
  // class when given), most recent first. Blocking; any thread.
  [[nodiscard]] static std::vector<KTANExecutionUnitForNet> sharedComputingNodes(
      const std::string& appId, const std::optional<std::string>& className = std::nullopt,
      double freshSeconds = 30);
  [[nodiscard]] std::vector<std::string> currenExecutingNodes() const;
  // Called with the job and the slave's error text.
  void setErrorHandler(std::function<void(const Job&, const std::string&)> handler);
  // Called on every job status change (master side), with the job after the change.
  void setJobObserver(std::function<void(const Job&)> observer);

 private:
  explicit KTAN(Options options);
  void start();
  void handleMessage(const KT4::Message& message);
  // Master.
  void postJob(const std::shared_ptr<Job>& job);
  void dispatchPending();
  void followUp(const std::string& jobId, int generation);
  void onAck(const KT4::Message& message, bool accepted);
  void onResults(const KT4::Message& message, bool error);
  void setJobStatus(const std::shared_ptr<Job>& job, Job::Status status, bool writeRow = true);
  void writeJobRow(const Job& job);
  void scheduleFollowUp(const std::string& jobId, double after);
  void readBoard();
  void runLocally(const std::shared_ptr<Job>& job);
  void complete(const std::shared_ptr<Job>& job, const std::optional<std::string>& parameters,
                const std::vector<std::filesystem::path>& files, const std::optional<std::string>& error);
  // Slave.
  void onSubmitRequest(const KT4::Message& message);
  void runAsSlave(std::string jobId, std::string masterId);
  void writeProgress(const Job& job, Date deadline);
  void announce();

  Options options_;
  std::string um4UserId_;
  std::shared_ptr<KT4> um4_;
  GPDB gpdb_;
  KTANFileStore files_;
  mutable std::mutex mutex_;
  Status status_ = Status::idle;
  std::atomic<bool> enabled_{true};
  std::map<std::string, std::shared_ptr<Job>> jobList_;
  std::map<std::string, std::set<std::string>> lostBy_;  // job id -> nodes that went silent with it
  std::map<std::string, int> generation_;                // job id -> current offer or hold
  std::map<std::string, std::string> offered_;           // job id -> node asked, no answer yet
  std::map<std::string, std::string> busy_;              // node -> job it was asked for or holds
  std::map<std::string, std::int64_t> coolDown_;         // node -> not asked again before (ms)
  bool runningLocally_ = false;                          // the master runs one of its jobs
  std::function<void(const Job&, const std::string&)> errorHandler_;
  std::function<void(const Job&)> jobObserver_;
  KTPressureTask idlePressureQueue_;
  KTPressureTask idleXUPressureQueue_;
};

}  // namespace ktv
