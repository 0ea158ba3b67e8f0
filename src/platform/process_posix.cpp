// Child processes on Linux and other POSIX systems: posix_spawn, with the
// child's descriptors set up by its file actions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform_internal.h"
#include "platform/process.h"
#include "vesh/platform/crash.h"

extern char** environ;

namespace vesh::platform {
namespace {

// Reads `errno`, so call it straight after the failing call, before anything else can overwrite
// the value.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// Uses `posix_spawn`, not `posix_spawnp`, so `program` is taken as a path and PATH is not
// searched. The child is left running: its id stays valid for kill_process until wait_process
// reaps it.
IoResult<std::uint32_t> spawn_process(const fs::path& program,
                                      const std::vector<std::string>& args,
                                      const fs::path& stdout_file) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `owned`, so `owned` must be complete before this loop; a
  // later insertion could move the strings and leave the pointers dangling.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return unexpected(std::error_code(rc, std::generic_category()));
  }
  std::string out = stdout_file.string();
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (rc == 0) {
    // The child's environment is read from `environ` while spawning; hold
    // the lock so that no other thread changes it meanwhile.
    with_env_lock(
        [&] { rc = ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ); });
  }
  ::posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number instead of setting `errno`, so `rc` is the code to
  // report here.
  if (rc != 0) return unexpected(std::error_code(rc, std::generic_category()));
  return static_cast<std::uint32_t>(pid);
}

// Only sends the signal. The ended child keeps its process id until wait_process collects it, so a
// kill still needs a wait after it.
std::error_code kill_process(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return last_error();
  return {};
}

IoResult<ProcessExit> wait_process(std::uint32_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(static_cast<pid_t>(pid), &status, 0) >= 0) break;
    // A signal handled by this process can interrupt the wait while the child still runs; only
    // other errors end the loop.
    if (errno != EINTR) return unexpected(last_error());
  }
  if (WIFEXITED(status)) return ProcessExit{true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ProcessExit{false, WTERMSIG(status)};
  return ProcessExit{false, 0};
}

namespace {

// The child's environment: ours, with the overrides of `spec` applied.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> vars;
  with_env_lock([&] {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  });
  for (const auto& [name, value] : spec.env) {
    // The "=" keeps the match to the whole name: an override of "PATH" drops "PATH=/bin" but
    // leaves "PATHS=x". As each override first erases earlier entries, the last one wins when a
    // name is listed twice.
    std::string prefix = name + "=";
    std::erase_if(vars, [&](const std::string& v) { return v.starts_with(prefix); });
    if (value) vars.push_back(prefix + *value);
  }
  return vars;
}

// Setting `fd` to -1 makes a second call do nothing, so a number the system has since reused is
// not closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The parent's ends of the child's standard output and error, and the
// child's: [0] reads, [1] writes. No output pipe for a child that writes to a
// file.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

std::error_code open_pipes(const ProcessSpec& spec, Pipes& p) {
  if (::pipe2(p.err, O_CLOEXEC) != 0) return last_error();
  if (spec.stdout_mode != ProcessSpec::Stdout::kFile && ::pipe2(p.out, O_CLOEXEC) != 0)
    return last_error();
  // With a closed pipe the child's first write fails with EPIPE.
  if (spec.stdout_mode == ProcessSpec::Stdout::kClosedPipe) close_fd(p.out[0]);
  return {};
}

// Starts the child of `spec` on the pipes' writing ends, with no standard
// input and the default action for SIGPIPE, as from a shell.
int spawn_child(const ProcessSpec& spec, const Pipes& p, pid_t& pid) {
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> argv, envp;
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.stdout_mode == ProcessSpec::Stdout::kFile) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.stdout_file.c_str(),
                                       O_WRONLY | O_CREAT, 0644);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, p.out[1], STDOUT_FILENO);
  }
  ::posix_spawn_file_actions_adddup2(&actions, p.err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads what the child writes to the pipes' reading ends until both close,
// or until its timeout_ms has passed, when the child is killed.
void read_outputs(Pipes& p, const ProcessSpec& spec, pid_t pid, ProcessResult& result) {
  struct pollfd fds[2] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::int64_t deadline = monotonic_now_ns() + spec.timeout_ms * 1'000'000;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (spec.timeout_ms > 0) {
      std::int64_t left = deadline - monotonic_now_ns();
      // Killed before it is reaped, so the id cannot belong to another process.
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>((left + 999'999) / 1'000'000);
    }
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors; ~Pipes closes it
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

IoResult<ProcessResult> run_process(const ProcessSpec& spec) {
  if (spec.args.empty()) return unexpected(std::make_error_code(std::errc::invalid_argument));
  ignore_sigpipe();
  Pipes pipes;
  if (std::error_code ec = open_pipes(spec, pipes)) return unexpected(ec);
  pid_t pid = 0;
  int rc = spawn_child(spec, pipes, pid);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  if (rc != 0) return unexpected(std::error_code(rc, std::generic_category()));
  ProcessResult result;
  read_outputs(pipes, spec, pid, result);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return unexpected(last_error());
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

std::string describe_end(const ProcessResult& result) {
  if (result.signal == 0) return "exited with status " + std::to_string(result.status);
  const char* cause = fault_cause(result.signal);
  return "was ended by " +
         (cause != nullptr ? std::string(cause) : "signal " + std::to_string(result.signal));
}

fs::path current_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
  std::vector<std::string> args = process_arguments();
  return args.empty() ? fs::path() : path_from_utf8(args[0]);
}

}  // namespace vesh::platform
