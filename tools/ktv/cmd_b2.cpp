// ktv b2: the cloud object store through the framework's client, against the configured store
// (b2.api-url, b2.account-id, b2.application-key; `ktv services` prints the settings of its
// reference store).
//
//   ktv b2 authorize                 checks the account; prints the API and download addresses
//   ktv b2 buckets                   one line per bucket: id TAB name
//   ktv b2 mkbucket NAME             creates a public bucket; prints its id
//   ktv b2 upload FILE --bucket B    uploads (in 10 MiB parts when larger than one part) with a
//                                    progress line on standard error; prints the file id
//   ktv b2 ls BUCKET                 one line per file: name TAB id
//   ktv b2 get NAME FILE --bucket B  downloads the newest version of NAME into FILE
//   ktv b2 rm NAME --bucket B        deletes the newest version of NAME
// A failed call exits with status 1 and a message; the key is never printed.
#include "Command.hpp"

#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/remote/B2.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

namespace {

namespace fs = std::filesystem;

struct B2Options {
  std::string bucket;
  std::string name;
  std::string file;
};

// Authorizes before any other call (so no wait starts on this thread) and sends the library's
// printed lines to standard error: standard output carries only results.
void begin() {
  ktv::setPrintSink([](std::string_view line) { ktvtool::printError(line); });
  if (!ktv::B2::authorizeAccount()) ktvtool::fail("authorization failed");
}

std::string bucketId(const std::string& name) {
  if (name.empty()) ktvtool::usageError("--bucket is required");
  const auto buckets = ktv::B2::listBuckets();
  if (!buckets) ktvtool::fail("cannot list the buckets");
  for (const auto& bucket : *buckets) {
    if (bucket.name == name) return bucket.id;
  }
  ktvtool::fail("no bucket named " + ktvtool::escapeName(name));
}

void authorize() {
  begin();
  const auto authorization = ktv::B2::waitForAuthorization();
  if (!authorization) ktvtool::fail("authorization failed");
  std::cout << "account\t" << authorization->accountId << "\napi\t" << authorization->apiUrl << "\ndownload\t"
            << authorization->downloadUrl << "\n";
}

void buckets() {
  begin();
  const auto all = ktv::B2::listBuckets();
  if (!all) ktvtool::fail("cannot list the buckets");
  for (const auto& bucket : *all) std::cout << bucket.id << '\t' << bucket.name << '\n';
}

void mkbucket(const B2Options& o) {
  begin();
  const auto bucket = ktv::B2::createBucket(o.name);
  if (!bucket) ktvtool::fail("cannot create bucket " + ktvtool::escapeName(o.name));
  std::cout << bucket->id << '\n';
}

void upload(const B2Options& o) {
  begin();
  std::error_code ec;
  if (!fs::is_regular_file(o.file, ec)) ktvtool::fail(ktvtool::escapeName(o.file) + ": not a regular file");
  const auto id = bucketId(o.bucket);
  const auto fileId = ktv::B2::multiPartUploadSync(o.file, id, [](double fraction) {
    std::fprintf(stderr, "\r%5.1f%%", fraction * 100.0);
    std::fflush(stderr);
  });
  std::fprintf(stderr, "\n");
  if (!fileId) ktvtool::fail("upload of " + ktvtool::escapeName(o.file) + " failed");
  std::cout << *fileId << '\n';
}

void ls(const B2Options& o) {
  begin();
  const auto files = ktv::B2::listFiles(bucketId(o.bucket));
  if (!files) ktvtool::fail("cannot list " + ktvtool::escapeName(o.bucket));
  for (const auto& [name, id] : *files) {
    std::cout << ktvtool::escapeName(name) << '\t' << id << '\n';
    ktvtool::checkOutput();
  }
}

void get(const B2Options& o) {
  if (o.bucket.empty()) ktvtool::usageError("--bucket is required");
  begin();
  const auto authorization = ktv::B2::waitForAuthorization();
  if (!authorization) ktvtool::fail("authorization failed");
  const auto temporary = o.file + ".part";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) ktvtool::fail(ktvtool::escapeName(temporary) + ": cannot create");
  long status = 0;
  const auto response = ktv::HttpSession::shared().perform(
      {.url = ktv::B2::downloadUrl(o.bucket, o.name),
       .headers = {{"Authorization", authorization->authorizationToken}},
       .onData =
           [&](const char* bytes, std::size_t size) {
             return static_cast<bool>(out.write(bytes, static_cast<std::streamsize>(size)));
           },
       .onResponse =
           [&](const ktv::HttpResponseHead& head) {
             status = head.status;
             return head.status == 200;
           }},
      "ktv b2 get");
  out.close();
  if (!response || !response->transportOk() || response->status != 200 || !out) {
    std::error_code ec;
    fs::remove(temporary, ec);
    ktvtool::fail("cannot get " + ktvtool::escapeName(o.name) +
                  (response && response->status ? " (status " + std::to_string(response->status) + ")" : ""));
  }
  fs::rename(temporary, o.file);
}

void rm(const B2Options& o) {
  begin();
  const auto fileId = ktv::B2::findFile(bucketId(o.bucket), o.name);
  if (!fileId) ktvtool::fail("no file named " + ktvtool::escapeName(o.name));
  if (!ktv::B2::asyncDelete(*fileId).get()) ktvtool::fail("cannot delete " + ktvtool::escapeName(o.name));
}

void setupB2(CLI::App& app) {
  auto options = std::make_shared<B2Options>();
  auto* cmd = app.add_subcommand("b2", "The cloud object store: buckets, uploads, listings, downloads");
  cmd->require_subcommand(1);
  auto withBucket = [&](CLI::App* sub) { sub->add_option("--bucket", options->bucket, "bucket name"); };
  cmd->add_subcommand("authorize", "Check the account and print the addresses")->callback(authorize);
  cmd->add_subcommand("buckets", "List the buckets")->callback(buckets);
  auto* mk = cmd->add_subcommand("mkbucket", "Create a public bucket");
  mk->add_option("NAME", options->name, "bucket name")->required();
  mk->callback([options] { mkbucket(*options); });
  auto* up = cmd->add_subcommand("upload", "Upload a file");
  up->add_option("FILE", options->file, "file to upload")->required();
  withBucket(up);
  up->callback([options] { upload(*options); });
  auto* list = cmd->add_subcommand("ls", "List the files of a bucket");
  list->add_option("BUCKET", options->bucket, "bucket name")->required();
  list->callback([options] { ls(*options); });
  auto* g = cmd->add_subcommand("get", "Download a file");
  g->add_option("NAME", options->name, "file name in the bucket")->required();
  g->add_option("FILE", options->file, "where to write it")->required();
  withBucket(g);
  g->callback([options] { get(*options); });
  auto* r = cmd->add_subcommand("rm", "Delete a file");
  r->add_option("NAME", options->name, "file name in the bucket")->required();
  withBucket(r);
  r->callback([options] { rm(*options); });
}

}  // namespace

KTV_COMMAND("b2", setupB2);
