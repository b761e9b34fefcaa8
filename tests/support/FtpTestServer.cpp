/*
 * Starts a pyftpdlib script under /usr/bin/python3 as a child process whose standard output is a
 * pipe, then reads the listening port from the first line the script prints. The destructor sends
 * SIGTERM, reaps the child and deletes the root folder.
 */
#include "support/FtpTestServer.hpp"

#include "support/TestEnvironment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

// The process environment, passed unchanged to the spawned child.
extern char** environ;

namespace ktvtest {

namespace {

// Serves root to one account and prints the port it listens on.
constexpr const char* kScript = R"PY(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
root, user, password, throttle = sys.argv[1:5]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPHandler.banner = "ktv test ftp"
if int(throttle) > 0:
    from pyftpdlib.handlers import ThrottledDTPHandler
    ThrottledDTPHandler.read_limit = ThrottledDTPHandler.write_limit = int(throttle)
    FTPHandler.dtp_handler = ThrottledDTPHandler
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.address[1], flush=True)
server.serve_forever()
)PY";

// Combined with the process id, this makes each root name unique, e.g. ftp-root-1234-1, then
// ftp-root-1234-2.
int counter = 0;

}  // namespace

FtpTestServer::FtpTestServer(std::string user, std::string password, int throttle)
    : user_(std::move(user)), password_(std::move(password)) {
  root_ = temporaryHome() / ("ftp-root-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(root_);
  int fds[2];
  // O_CLOEXEC stops the read end leaking into the child; the write end reaches it only through the
  // dup2 onto descriptor 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ftp server: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The server must not hold the test's own output open (a pipe reader would wait for it).
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string rootText = root_.string();
  const std::string throttleText = std::to_string(throttle);
  // posix_spawn takes non-const char pointers. The strings referenced here outlive the call.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                             const_cast<char*>("-c"),
                             const_cast<char*>(kScript),
                             const_cast<char*>(rootText.c_str()),
                             const_cast<char*>(user_.c_str()),
                             const_cast<char*>(password_.c_str()),
                             const_cast<char*>(throttleText.c_str()),
                             nullptr};
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("ftp server: cannot start /usr/bin/python3");
  }
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  // A line of "2121" gives port 2121. An empty line gives 0, which raises the error below.
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ <= 0) throw std::runtime_error("ftp server: no port (is python3-pyftpdlib installed?)");
}

FtpTestServer::~FtpTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Retries when a signal interrupts waitpid, so the child is reaped before the folder is
    // removed.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace ktvtest
