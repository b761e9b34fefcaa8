/*
 * Runs a program through posix_spawn and collects what it prints. Standard input comes from a file
 * holding options.input. Standard output and standard error go to pipes, or standard output goes
 * to options.outputFile. readAll drains the pipes before waitpid collects the status. Any failure
 * before the child starts returns the default ToolResult, with exitCode -1 and empty text.
 */
#include "support/RunTool.hpp"

#include "support/TestEnvironment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

// The child gets this process's environment, so it sees the temporary HOME and XDG folders that
// the test main installed.
extern char** environ;

namespace ktvtest {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; only the copies dup2'd onto descriptors 1 and 2
    // survive exec, because dup2 does not carry the flag to the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// Reads the pipes until both reach end-of-file.
void readAll(std::array<Pipe*, 2> pipes, std::array<std::string*, 2> into) {
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // Maps each poll slot back to its pipe, since closed pipes are left out of fds and the later
    // slots shift down.
    std::array<std::size_t, 2> index{};
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipes[i] == nullptr || pipes[i]->read < 0) continue;
      fds[count] = {pipes[i]->read, POLLIN, 0};
      index[count++] = i;
    }
    if (count == 0) return;
    // Waiting on both pipes at once keeps a child that fills one pipe from blocking while the
    // parent reads only the other.
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      Pipe& pipe = *pipes[index[k]];
      const ssize_t n = ::read(pipe.read, buffer.data(), buffer.size());
      if (n > 0) {
        into[index[k]]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(pipe.read);
        // End-of-file, or a read error other than an interrupt, retires the pipe; an interrupted
        // read is tried again on the next poll.
        pipe.read = -1;
      }
    }
  }
}

}  // namespace

ToolResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const ToolRunOptions& options) {
  ToolResult result;
  if (path.empty()) return result;
  // Standard input comes from a file, so a program that does not read it never blocks the test.
  const TempDir inputFolder;
  const std::string inputPath = (inputFolder / "input").string();
  writeFile(inputPath, options.input);
  Pipe out;
  Pipe err;
  if (!out.open() || (options.separateError && !err.open())) {
    out.close();
    err.close();
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  if (options.outputFile) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, options.separateError ? err.write : out.write, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  // With out.write closed above, the parent holds no write end, so the read ends reach end-of-file
  // once the child exits.
  if (err.write >= 0) ::close(err.write);
  out.write = err.write = -1;
  if (rc != 0) {
    out.close();
    err.close();
    return result;
  }
  readAll({&out, options.separateError ? &err : nullptr}, {&result.output, &result.error});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by signal 9 reports 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace ktvtest
