// Runs of the built programs that cannot run away: the child gets limits on
// address space and processor time and is killed past a wall-clock guard;
// its output is digested as it streams, so that huge outputs need no disk.
#ifndef LUMO_BOUNDED_RUN_H
#define LUMO_BOUNDED_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "conversion_check.h"

extern char **environ;

namespace bounded_run {

struct Bounds {
  long long address_space = 2LL << 30; // bytes; 0: none
  int cpu_seconds = 20;                // 0: none
  int wall_seconds = 60;
};

struct Input {
  std::string file;         // standard input from this file (or /dev/null)
  std::string prefix;       // or these bytes through a pipe, ...
  bool endless_zeros = false; // ... followed by zero bytes until the child stops reading
};

struct Outcome {
  bool exited = false;    // false when a signal ended the program
  int status = -1;        // exit status, or the signal
  bool wall_killed = false;
  std::string err;        // standard error
  std::string head;       // the first head_bytes of standard output
  uint64_t out_bytes = 0; // all of it: its size and FNV-1a digest
  uint64_t out_digest = 14695981039346656037ULL;
  double seconds = 0;     // wall clock
  long peak_kb = 0;       // peak resident memory
};

inline std::string hex(uint64_t v)
{
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; i--, v >>= 4)
    s[i] = digits[v & 15];
  return s;
}

// The variables of the decoding limits are cleared in the child before env
// (NAME=VALUE each) is applied, so that the caller's environment never
// changes what a case sees.
inline Outcome run(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {}, const Input &input = {},
                   const Bounds &bounds = {}, size_t head_bytes = 1 << 16)
{
  Outcome r;
  int out[2], err[2], in[2] = {-1, -1};
  const bool piped_input = !input.prefix.empty() || input.endless_zeros;
  if (pipe(out) || pipe(err) || (piped_input && pipe(in)))
    return r;
  // The child of a process with threads may only make calls that take no
  // lock (a worker may hold the allocator's at the fork): the program's
  // arguments and environment are made here, before it.
  std::vector<std::string> environment;
  for (char **e = environ; *e; e++) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name != "LUMO_MAX_PIXELS" && name != "LUMO_MAX_WAVELET_PIXELS" && name != "LUMO_MAX_WORK")
      environment.push_back(v);
  }
  for (const std::string &e : env) {
    if (e.find('=') == std::string::npos)
      continue;
    const std::string name = e.substr(0, e.find('=') + 1);
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string &v) { return v.compare(0, name.size(), name) == 0; }),
                      environment.end());
    environment.push_back(e);
  }
  std::vector<char *> envp, argv = conversion_check::argv_of(program, args);
  for (std::string &e : environment)
    envp.push_back(&e[0]);
  envp.push_back(0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (bounds.address_space > 0) {
      struct rlimit rl = {(rlim_t)bounds.address_space, (rlim_t)bounds.address_space};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (bounds.cpu_seconds > 0) {
      struct rlimit rl = {(rlim_t)bounds.cpu_seconds, (rlim_t)bounds.cpu_seconds + 1};
      setrlimit(RLIMIT_CPU, &rl);
    }
    const int fd0 = piped_input ? in[0]
                                : open(input.file.empty() ? "/dev/null" : input.file.c_str(), O_RDONLY);
    if (fd0 < 0)
      _exit(127);
    dup2(fd0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
      if (fd > 2)
        close(fd);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], in[0], in[1]})
      if (fd >= 0)
        close(fd);
    return r;
  }
  if (piped_input) {
    close(in[0]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  // A child that stops reading its input must not end the test.
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  std::string pending = input.prefix;
  static const std::string zeros(1 << 16, '\0');
  int out_fd = out[0], err_fd = err[0], in_fd = piped_input ? in[1] : -1;
  char buf[1 << 16];
  while (out_fd >= 0 || err_fd >= 0) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > bounds.wall_seconds && !r.wall_killed) {
      kill(pid, SIGKILL);
      r.wall_killed = true;
    }
    std::vector<pollfd> fds;
    for (int fd : {out_fd, err_fd})
      if (fd >= 0)
        fds.push_back({fd, POLLIN, 0});
    if (in_fd >= 0)
      fds.push_back({in_fd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), 200) < 0)
      continue;
    for (const pollfd &p : fds) {
      if (!p.revents)
        continue;
      if (p.fd == in_fd) {
        const std::string &source = pending.empty() ? zeros : pending;
        const ssize_t n = write(in_fd, source.data(), source.size());
        if (n > 0 && !pending.empty())
          pending.erase(0, n);
        if ((n < 0 && errno != EAGAIN) || (pending.empty() && !input.endless_zeros)) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      } else if (p.fd == out_fd) {
        for (ssize_t i = 0; i < n; i++) {
          r.out_digest ^= (unsigned char)buf[i];
          r.out_digest *= 1099511628211ULL;
        }
        if (r.head.size() < head_bytes)
          r.head.append(buf, std::min(size_t(n), head_bytes - r.head.size()));
        r.out_bytes += n;
      } else {
        r.err.append(buf, n);
      }
    }
  }
  if (in_fd >= 0)
    close(in_fd);
  int status = 0;
  struct rusage usage = {};
  if (wait4(pid, &status, 0, &usage) == pid) {
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    r.peak_kb = usage.ru_maxrss;
  }
  sigaction(SIGPIPE, &previous, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

} // namespace bounded_run

#endif
