// ktv hash: the MurmurHash fingerprint or a message digest of files.
//
//   ktv hash [--algo murmur|md5|sha1|sha256|sha512] [--small|--parallel] [--segment BYTES]
//            [--seed N] FILE...
//
// Prints one line per file, "<hash>  <file>", in the order given ("-" is standard input). A file that
// cannot be read is reported on standard error and the others are still hashed; the exit status is
// then 1. A name with a line break or backslash is escaped and its line starts with a backslash.
#include "Command.hpp"

#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

// The hash of bytes read from standard input.
std::optional<std::string> hashStandardInput(const HashOptions& o) {
  if (o.small || o.parallel) {
    ktvtool::fileError("-", "--small and --parallel need a file, not standard input");
    return std::nullopt;
  }
  const auto data = ktvtool::readStandardInput();
  if (!data) return std::nullopt;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->data()),
                                            data->size());
  return o.algo == "murmur" ? ktv::KTMurmurHash::hash(bytes, o.seed)
                            : ktv::digest(bytes, kDigests.at(o.algo));
}

// The hash of one file, or nothing after reporting why not.
std::optional<std::string> hashFile(const HashOptions& o, const std::string& file) {
  if (ktvtool::isStandardInput(file)) return hashStandardInput(o);
  // The library says only that a file could not be hashed; the system says why.
  if (const auto problem = ktvtool::fileReadProblem(file)) {
    ktvtool::fileError(file, problem);
    return std::nullopt;
  }
  std::optional<std::string> value;
  try {
    if (o.algo != "murmur") {
      value = ktv::fileDigest(file, kDigests.at(o.algo));
    } else if (o.small) {
      value = ktv::KTMurmurHash::smallHash(file, o.seed, o.segment);
    } else if (o.parallel) {
      value = ktv::KTMurmurHash::parallelHash(file, o.seed, o.segment).get();
    } else {
      value = ktv::KTMurmurHash::hash(std::filesystem::path(file), o.seed);
    }
  } catch (const std::system_error& e) {
    ktvtool::fileError(file, e.code());
    return std::nullopt;
  }
  if (!value || value->empty()) ktvtool::fileError(file, "read error");
  return value && !value->empty() ? value : std::nullopt;
}

// "<hash>  <file>"; a name holding a line break or backslash is escaped and the line starts with a
// backslash, as md5sum writes it.
void printHash(const std::string& hash, const std::string& file) {
  if (ktvtool::needsEscape(file)) {
    std::cout << '\\' << hash << "  " << ktvtool::escapeName(file) << '\n';
  } else {
    std::cout << hash << "  " << file << '\n';
  }
  ktvtool::checkOutput();
}

void run(const HashOptions& o) {
  if ((o.small || o.parallel) && o.algo != "murmur") {
    ktvtool::usageError("--small and --parallel apply to --algo murmur only");
  }
  for (const auto& file : o.files) {
    if (auto value = hashFile(o, file)) printHash(*value, file);
  }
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
      ->check(ktvtool::wholeNumber<std::uint64_t>(1));
  cmd->add_option("--seed", options->seed, "murmur seed (default 0)")
      ->check(ktvtool::wholeNumber<std::uint32_t>());
  cmd->add_option("FILE", options->files, "files to hash (- for standard input)")->required();
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("hash", setupHash);
