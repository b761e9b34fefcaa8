// ktv remote: the remote file manager of one owner, against the configured object store and
// table service.
//
//   ktv remote add FILE --bucket B [--owner O] [--description D]
//                                  hashes, zips and uploads FILE, printing each status on standard
//                                  error as it changes; prints id TAB download address
//   ktv remote list [--owner O]    one line per file: id TAB status TAB name TAB size TAB address
//   ktv remote rm ID [--owner O]   removes the record
// The owner defaults to `remote.owner` of the configuration. A failure exits with status 1.
#include "Command.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/remote/KTRemoteFileManager.hpp"

#include <iostream>
#include <memory>
#include <thread>

namespace {

struct RemoteOptions {
  std::string owner;
  std::string bucket;
  std::string file;
  std::string id;
  std::string description;
};

std::shared_ptr<ktv::KTRemoteFileManager> manager(const RemoteOptions& o,
                                                  ktv::B2::BucketAccessData bucket = {}) {
  ktv::setPrintSink([](std::string_view line) { ktvtool::printError(line); });
  const auto owner = o.owner.empty() ? ktv::Config::get("remote.owner", "") : o.owner;
  if (owner.empty()) ktvtool::usageError("--owner is required (or remote.owner in the configuration)");
  auto m = ktv::KTRemoteFileManager::make(owner, std::move(bucket));
  m->waitForTableCalls();
  return m;
}

void add(const RemoteOptions& o) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(o.file, ec))
    ktvtool::fail(ktvtool::escapeName(o.file) + ": not a regular file");
  if (o.bucket.empty()) ktvtool::usageError("--bucket is required");
  if (!ktv::B2::authorizeAccount()) ktvtool::fail("authorization failed");
  std::optional<ktv::B2::BucketAccessData> bucket;
  if (const auto all = ktv::B2::listBuckets()) {
    for (const auto& b : *all) {
      if (b.name == o.bucket) bucket = ktv::B2::BucketAccessData{b.id, b.name};
    }
  }
  if (!bucket) ktvtool::fail("no bucket named " + ktvtool::escapeName(o.bucket));
  auto m = manager(o, *bucket);
  std::optional<ktv::KTRemoteFile::Status> shown;
  std::string id;
  const auto file = m->add(o.file, o.description, {}, [&] {
    const auto current = m->getRemoteFile(id);
    if (current && current->status != shown) {
      shown = current->status;
      ktvtool::printError(ktv::KTRemoteFile::displayString(*shown));
    }
  });
  id = file.id;
  // Stops the loop once the pipeline has ended and its last callbacks (posted before) have run.
  std::thread watcher([&] {
    while (m->isBusy(id)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ktv::RunLoop::main().post([] { ktv::RunLoop::main().stop(); });
  });
  ktv::RunLoop::main().run();
  watcher.join();
  m->waitForTableCalls();
  const auto done = m->getRemoteFile(id);
  if (!done || done->status != ktv::KTRemoteFile::Status::sync) {
    ktvtool::fail(
        "upload of " + ktvtool::escapeName(o.file) + " stopped at " +
        std::string(ktv::KTRemoteFile::displayString(done ? done->status : ktv::KTRemoteFile::Status::idle)));
  }
  std::cout << id << '\t' << done->remoteUrl.value_or("") << '\n';
}

void list(const RemoteOptions& o) {
  for (const auto& f : manager(o)->remoteFileList()) {
    std::cout << f.id << '\t' << ktv::KTRemoteFile::displayString(f.status) << '\t'
              << ktvtool::escapeName(f.name.value_or("")) << '\t' << f.fileSize.value_or(0) << '\t'
              << f.remoteUrl.value_or("") << '\n';
    ktvtool::checkOutput();
  }
}

void rm(const RemoteOptions& o) {
  auto m = manager(o);
  if (!m->getRemoteFile(o.id)) ktvtool::fail("no file with id " + ktvtool::escapeName(o.id));
  m->delete_(o.id);
  m->waitForTableCalls();
}

void setupRemote(CLI::App& app) {
  auto options = std::make_shared<RemoteOptions>();
  auto* cmd = app.add_subcommand("remote", "The remote file manager of one owner");
  cmd->require_subcommand(1);
  auto withOwner = [&](CLI::App* sub) { sub->add_option("--owner", options->owner, "owner id"); };
  auto* a = cmd->add_subcommand("add", "Hash, zip and upload a file");
  a->add_option("FILE", options->file, "file to add")->required();
  a->add_option("--bucket", options->bucket, "bucket name");
  a->add_option("--description", options->description, "description");
  withOwner(a);
  a->callback([options] { add(*options); });
  auto* l = cmd->add_subcommand("list", "List the owner's files");
  withOwner(l);
  l->callback([options] { list(*options); });
  auto* r = cmd->add_subcommand("rm", "Remove a file's record");
  r->add_option("ID", options->id, "file id")->required();
  withOwner(r);
  r->callback([options] { rm(*options); });
}

}  // namespace

KTV_COMMAND("remote", setupRemote);
