// ktv jobs: distributed jobs between machines through the table service.
//
//   ktv jobs slave --class hash [--name N] [--exit-after S] [--slow S]
//   ktv jobs master --class hash [--files-per-job N] [--timeout S] [--wait S] [--local] FILES...
//   ktv jobs nodes [--class C]
//
// The slave offers this machine's capacity for the class and runs the jobs it accepts until
// SIGINT or SIGTERM (or for S seconds; --slow makes each job take at least S seconds, to watch or
// test what happens when a node stops mid-job); it prints "waiting as <address>" once it is announced and
// one line per job it finishes. The master cuts the files into jobs (N files each, default 1),
// shares them out, prints each job's status changes as "job <segment>/<count>: <status text>", and
// at the end the results of every job in segment order ("<file name> <md5> <murmur hash>" lines
// for class hash). It exits with status 1 when a job failed or not all were done within S seconds
// (default 600). With --local the master also runs a job itself whenever no node is free for it.
// `nodes` prints the shared computing nodes announced in the last 30 seconds, most recent first,
// one per line: address, display name, host, class, status and seconds since the last
// announcement, separated by tabs.
// The service is reached through the gpdb.* settings of ktv::Config; input and result files go
// through the FTP repository when the vexup.* account settings are present, through table rows
// otherwise.
#include "Cli.hpp"
#include "Command.hpp"

#include "ktvantor/messaging/KTAN.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/text/KTId.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>

namespace {

constexpr const char* kAppId = "ktv.jobs";

struct JobsOptions {
  std::string className;
  std::string name;
  std::optional<double> exitAfter;
  double slow = 0;
  int filesPerJob = 1;
  double timeout = 60;
  double wait = 600;
  bool local = false;
  std::vector<std::string> files;
};

// Another unit that takes at least `seconds` for each job.
class SlowUnit final : public ktv::KTANExecutionUnit {
 public:
  SlowUnit(std::shared_ptr<ktv::KTANExecutionUnit> unit, double seconds)
      : unit_(std::move(unit)), seconds_(seconds) {}
  Result execute(const std::string& className, const std::string& parameters,
                 const std::vector<std::filesystem::path>& inputFiles,
                 const std::filesystem::path& workFolder) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
    return unit_->execute(className, parameters, inputFiles, workFolder);
  }

 private:
  std::shared_ptr<ktv::KTANExecutionUnit> unit_;
  double seconds_;
};

// A termination-signal handler that sets `stop` and wakes the waiting command.
std::function<void(int)> stopper(std::mutex& mutex, std::condition_variable& cv, bool& stop) {
  return [&mutex, &cv, &stop](int) {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  };
}

std::shared_ptr<ktv::KTANExecutionUnit> unitFor(const std::string& className) {
  if (className == ktv::KTANHashUnit::kClassName) return std::make_shared<ktv::KTANHashUnit>();
  ktvtool::usageError("unknown job class '" + className + "' (known: hash)");
}

void runSlave(const JobsOptions& o) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  ktvtool::TerminationSignals signals(stopper(mutex, cv, stop));
  ktv::setPrintSink([](std::string_view) {});
  auto unit = unitFor(o.className);
  if (o.slow > 0) unit = std::make_shared<SlowUnit>(unit, o.slow);
  auto node = ktv::KTAN::make({.displayName = o.name.empty() ? "ktv jobs slave" : o.name,
                               .className = o.className,
                               .localExecutionUnit = unit,
                               .appId = kAppId,
                               .um4UserId = "slave_" + ktv::KTId::newId("", "", true)});
  node->setSlaveWaiting(true);
  std::cout << "waiting as " << node->um4UserId() << std::endl;
  std::unique_lock lock(mutex);
  if (o.exitAfter) {
    cv.wait_for(lock, std::chrono::duration<double>(*o.exitAfter), [&] { return stop; });
  } else {
    cv.wait(lock, [&] { return stop; });
  }
  node->setSlaveWaiting(false);
}

void runMaster(const JobsOptions& o) {
  for (const auto& file : o.files) {
    if (auto problem = ktvtool::fileReadProblem(file)) ktvtool::fileError(file, problem);
  }
  if (ktvtool::failureReported()) return;
  ktv::setPrintSink([](std::string_view) {});
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  ktvtool::TerminationSignals signals(stopper(mutex, cv, stop));
  auto node = ktv::KTAN::make({.displayName = "ktv jobs master",
                               .className = o.className,
                               .localExecutionUnit = o.local ? unitFor(o.className) : nullptr,
                               .appId = kAppId,
                               .um4UserId = "master_" + ktv::KTId::newId("", "", true),
                               .executeLocally = o.local});
  const int count = static_cast<int>((o.files.size() + static_cast<std::size_t>(o.filesPerJob) - 1) /
                                     static_cast<std::size_t>(o.filesPerJob));
  std::map<int, std::string> results;
  std::map<int, std::string> errors;
  node->setJobObserver([&](const ktv::KTAN::Job& job) {
    std::lock_guard lock(mutex);
    std::cout << "job " << job.segment << "/" << job.segmentCount << ": "
              << ktv::KTAN::Job::displayText(job.status) << std::endl;
  });
  std::vector<std::shared_ptr<ktv::KTAN::Job>> jobs;
  const auto batch = "batch_" + ktv::KTId::newId("", "", true);
  for (int segment = 0; segment < count; ++segment) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < o.filesPerJob; ++i) {
      const auto index = static_cast<std::size_t>(segment * o.filesPerJob + i);
      if (index < o.files.size()) files.emplace_back(o.files[index]);
    }
    jobs.push_back(std::make_shared<ktv::KTAN::Job>(
        batch + "_" + std::to_string(segment), o.className, batch, segment + 1, count, "", "", files,
        o.timeout,
        [&, segment](const std::optional<std::string>& parameters, const std::vector<std::filesystem::path>&,
                     const std::optional<std::string>& error) {
          std::lock_guard lock(mutex);
          if (error) {
            errors[segment + 1] = *error;
          } else {
            results[segment + 1] = parameters.value_or("");
          }
          cv.notify_all();
        }));
  }
  node->submit(jobs);
  std::unique_lock lock(mutex);
  const bool finished = cv.wait_for(lock, std::chrono::duration<double>(o.wait), [&] {
    return stop || static_cast<int>(results.size() + errors.size()) == count;
  });
  for (const auto& [segment, text] : results)
    std::cout << "result " << segment << "/" << count << ":\n" << text;
  for (const auto& [segment, text] : errors) {
    ktvtool::reportFailure("job " + std::to_string(segment) + "/" + std::to_string(count) +
                           " failed: " + text);
  }
  if (!finished || stop) {
    ktvtool::reportFailure(std::to_string(count - static_cast<int>(results.size() + errors.size())) +
                           " jobs not done");
  }
  std::cout.flush();
}

void runNodes(const JobsOptions& o) {
  ktv::setPrintSink([](std::string_view) {});
  const auto now = std::chrono::system_clock::now();
  for (const auto& node : ktv::KTAN::sharedComputingNodes(
           kAppId, o.className.empty() ? std::nullopt : std::optional<std::string>(o.className))) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - node.lastActivityDate).count();
    std::cout << ktvtool::escapeName(node.id) << '\t' << ktvtool::escapeName(node.displayName) << '\t'
              << ktvtool::escapeName(node.ip) << '\t' << ktvtool::escapeName(node.className) << '\t'
              << node.status << '\t' << std::max<std::int64_t>(age, 0) << "s\n";
  }
  ktvtool::checkOutput();
}

}  // namespace

KTV_COMMAND("jobs", [](CLI::App& app) {
  auto* jobs = app.add_subcommand("jobs", "run distributed jobs through the table service");
  jobs->require_subcommand(1);
  auto options = std::make_shared<JobsOptions>();
  auto* slave = jobs->add_subcommand("slave", "offer this machine's capacity for a job class");
  slave->add_option("--class", options->className, "the job class (hash)")->required();
  slave->add_option("--name", options->name, "the name shown to masters");
  slave->add_option("--exit-after", options->exitAfter, "stop after this many seconds")
      ->check(ktvtool::numberBetween(0, 1e9));
  slave->add_option("--slow", options->slow, "make each job take at least this many seconds")
      ->check(ktvtool::numberBetween(0, 86400));
  slave->callback([options] { runSlave(*options); });
  auto* master = jobs->add_subcommand("master", "share files out as jobs and print the results");
  master->add_option("--class", options->className, "the job class (hash)")->required();
  master->add_option("--files-per-job", options->filesPerJob, "files in each job (default 1)")
      ->check(ktvtool::wholeNumber<int>(1, 1000000));
  master->add_option("--timeout", options->timeout, "seconds a node may hold a job (default 60)")
      ->check(ktvtool::numberBetween(1, 86400));
  master->add_option("--wait", options->wait, "seconds to wait for all results (default 600)")
      ->check(ktvtool::numberBetween(1, 1e9));
  master->add_flag("--local", options->local, "also run jobs here when no node is free");
  master->add_option("files", options->files, "the input files")->required();
  auto* nodes = jobs->add_subcommand("nodes", "list the shared computing nodes");
  nodes->add_option("--class", options->className, "only the nodes of this job class");
  nodes->callback([options] { runNodes(*options); });
  master->callback([options] {
    (void)unitFor(options->className);
    runMaster(*options);
  });
});
