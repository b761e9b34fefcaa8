// VexUp against the bare curl program: a 64 MiB upload to a loopback FTP server (pyftpdlib under
// /usr/bin/python3, started here) through VexUp::uploadFileResult vs "curl -T" of the same file
// with the same netrc account, in one run. The server's folder and the file live in /dev/shm when
// it exists.
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/remote/VexUp.hpp"
#include "support/Bench.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBytes = std::size_t{64} << 20;

// The FTP server child and the upload's local file, for the whole program.
class FtpFixture {
 public:
  static FtpFixture& get() {
    static FtpFixture f;
    return f;
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path root;
  fs::path file;
  fs::path netrc;

 private:
  FtpFixture() {
    // In memory when possible: KTShell flushes the file systems after every run, and the server's
    // copy of each upload would otherwise be written to disk inside VexUp's measured time.
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    const fs::path base = (fs::is_directory(shm, ec) ? shm : ktv::folders::temporary()) /
                          ("ktv-bench-ftp-" + std::to_string(::getpid()));
    root = base / "root";
    fs::create_directories(root);
    file = base / "upload.bin";
    std::ofstream(file, std::ios::binary) << std::string(kBytes, 'u');
    netrc = base / "netrc";
    std::ofstream(netrc) << "machine 127.0.0.1 login bench password benchpw\n";
    fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);
    static const char* script =
        "import logging, sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "logging.basicConfig(level=logging.CRITICAL)\n"
        "users = DummyAuthorizer()\n"
        "users.add_user('bench', 'benchpw', sys.argv[1], perm='elradfmwMT')\n"
        "FTPHandler.authorizer = users\n"
        "ftp = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
        "print(ftp.address[1], flush=True)\n"
        "ftp.serve_forever()\n";
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string rootText = root.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                               const_cast<char*>(script), const_cast<char*>(rootText.c_str()), nullptr};
    ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~FtpFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

void vexup_upload_ours(benchmark::State& state) {
  auto& f = FtpFixture::get();
  ktv::VexUp v(f.server(), "/", "bench", "benchpw");
  for (auto _ : state) {
    if (!v.uploadFileResult(f.file.string(), "ours.bin").success) state.SkipWithError("upload failed");
  }
}

void vexup_upload_baseline(benchmark::State& state) {
  auto& f = FtpFixture::get();
  const std::string local = f.file.string();
  const std::string netrc = f.netrc.string();
  const std::string url = "ftp://" + f.server() + "/bare.bin";
  for (auto _ : state) {
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/curl"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("--netrc-file"),
                               const_cast<char*>(netrc.c_str()),
                               const_cast<char*>("-T"),
                               const_cast<char*>(local.c_str()),
                               const_cast<char*>(url.c_str()),
                               nullptr};
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || status != 0) {
      state.SkipWithError("curl failed");
    }
  }
}

}  // namespace

KTV_COMPARE(vexup_upload_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(vexup_upload_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
