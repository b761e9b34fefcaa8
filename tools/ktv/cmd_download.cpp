// ktv download: a streamed download to a file with progress.
//
//   ktv download URL FILE
//
// On a terminal one self-updating line shows the percentage, the bytes, the speed and the
// remaining time ("About 2 minutes..."); otherwise each stage is printed on its own line. The
// file is replaced only by a complete download; the exit status is 0 only then.
#include "Command.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/net/KTNet.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

struct DownloadOptions {
  std::string url;
  std::string file;
};

std::string progressLine(const ktv::KTNet::DownloadProgress& p) {
  std::string line;
  if (p.bytesExpected) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", p.percentage() * 100);
    line = std::string(percent) + "  " + ktv::fu_getReadableFileSizeBySizeShort(p.bytesDownloaded) + " of " +
           ktv::fu_getReadableFileSizeBySizeShort(*p.bytesExpected);
  } else {
    line = ktv::fu_getReadableFileSizeBySizeShort(p.bytesDownloaded);
  }
  line += "  " + ktv::fu_getReadableFileSizeBySizeShort(p.overallSpeed()) + "/s";
  if (p.bytesExpected) line += "  " + p.discorsiveEta();
  return line;
}

void run(const DownloadOptions& o) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string lastNotes;
  std::size_t lastWidth = 0;
  const bool ok =
      ktv::KTNet::download(o.url, o.file, std::nullopt, [&](const ktv::KTNet::DownloadProgress& p) {
        const std::string notes = p.notes.value_or("");
        if (terminal) {
          std::string line = p.bytesDownloaded > 0 ? progressLine(p) : notes;
          const std::size_t width = line.size();
          if (width < lastWidth) line.append(lastWidth - width, ' ');
          lastWidth = width;
          std::cout << '\r' << line << std::flush;
        } else if (notes != lastNotes) {
          std::cout << notes << '\n' << std::flush;
        }
        lastNotes = notes;
      }).get();
  if (terminal) std::cout << '\n';
  if (!ok) {
    std::cerr << "ktv download: " << o.url << ": the download failed; " << o.file << " was not changed\n";
    throw CLI::RuntimeError(1);
  }
}

void setupDownload(CLI::App& app) {
  auto options = std::make_shared<DownloadOptions>();
  auto* cmd = app.add_subcommand("download", "Download a URL to a file with progress");
  cmd->add_option("URL", options->url, "http, https or ftp URL")->required();
  cmd->add_option("FILE", options->file, "destination file")->required();
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("download", setupDownload);
