// ktv hash: the MurmurHash fingerprint or a message digest of files.
//
//   ktv hash [--algo murmur|md5|sha1|sha256|sha512] [--small|--parallel] [--segment BYTES]
//            [--seed N] FILE...
//
// Prints one line per file, "<hash>  <file>", in the order given. A file that cannot be read is
// reported on standard error and the others are still hashed; the exit status is then 1.
#include "Command.hpp"

#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

namespace {

struct HashOptions {
  std::string algo = "murmur";
  bool small = false;
  bool parallel = false;
  std::uint64_t segment = std::uint64_t{1} << 20;
  std::uint32_t seed = 0;
  std::vector<std::string> files;
};

const std::map<std::string, ktv::HashType> kDigests = {
    {"md5", ktv::HashType::md5},
    {"sha1", ktv::HashType::sha1},
    {"sha256", ktv::HashType::sha256},
    {"sha512", ktv::HashType::sha512},
};

// The hash of one file, or nothing after printing why not.
std::optional<std::string> hashFile(const HashOptions& o, const std::string& file) {
  if (o.algo != "murmur") {
    auto value = ktv::fileDigest(file, kDigests.at(o.algo));
    if (!value) std::cerr << "ktv hash: " << file << ": cannot read the file\n";
    return value;
  }
  if (o.small || o.parallel) {
    auto value = o.small ? ktv::KTMurmurHash::smallHash(file, o.seed, o.segment)
                         : ktv::KTMurmurHash::parallelHash(file, o.seed, o.segment).get();
    if (!value) std::cerr << "ktv hash: " << file << ": cannot read the file\n";
    return value;
  }
  try {
    return ktv::KTMurmurHash::hash(std::filesystem::path(file), o.seed);
  } catch (const std::system_error& e) {
    std::cerr << "ktv hash: " << file << ": " << e.code().message() << "\n";
    return std::nullopt;
  }
}

void run(const HashOptions& o) {
  if ((o.small || o.parallel) && o.algo != "murmur") {
    std::cerr << "ktv hash: --small and --parallel apply to --algo murmur only\n";
    throw CLI::RuntimeError(2);
  }
  bool failed = false;
  for (const auto& file : o.files) {
    if (auto value = hashFile(o, file)) {
      std::cout << *value << "  " << file << "\n";
    } else {
      failed = true;
    }
  }
  std::cout.flush();
  if (failed) throw CLI::RuntimeError(1);
}

void setupHash(CLI::App& app) {
  auto options = std::make_shared<HashOptions>();
  auto* cmd = app.add_subcommand("hash", "Print the MurmurHash3 fingerprint or a digest of files");
  cmd->add_option("--algo", options->algo, "murmur (default), md5, sha1, sha256 or sha512")
      ->check(CLI::IsMember({"murmur", "md5", "sha1", "sha256", "sha512"}));
  auto* small = cmd->add_flag("--small", options->small,
                              "murmur: hash only the first and last segment of files of 3 segments or more");
  auto* parallel = cmd->add_flag("--parallel", options->parallel,
                                 "murmur: hash every segment on all cores and join the segment hashes");
  small->excludes(parallel);
  cmd->add_option("--segment", options->segment,
                  "segment size in bytes for --small and --parallel (default 1 MiB)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--seed", options->seed, "murmur seed (default 0)");
  cmd->add_option("FILE", options->files, "files to hash")->required();
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("hash", setupHash);
