// What the tests of hostile input share: the form of the files the
// converter writes, and runs of the built program with their outcome.
#ifndef LUMO_CONVERSION_CHECK_H
#define LUMO_CONVERSION_CHECK_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace conversion_check {

inline std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &name, const std::string &data)
{
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string &name)
{
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// Empty when data is one raw PBM, PGM or PPM file of the form the converter
// writes (sizes of at least 1, maximum value 1..255, body of the exact
// length); otherwise what is wrong with it.
inline std::string pnm_problem(const std::string &data)
{
  if (data.size() < 2 || data[0] != 'P' || data[1] < '4' || data[1] > '6')
    return "no P4, P5 or P6 magic";
  const char kind = data[1];
  size_t pos = 2;
  long numbers[3] = {0, 0, 1};
  const int count = kind == '4' ? 2 : 3;
  for (int i = 0; i < count; i++) {
    if (pos >= data.size() || !isspace((unsigned char)data[pos]))
      return "no blank before a header number";
    while (pos < data.size() && isspace((unsigned char)data[pos]))
      pos++;
    if (pos >= data.size() || !isdigit((unsigned char)data[pos]))
      return "header number missing";
    long v = 0;
    while (pos < data.size() && isdigit((unsigned char)data[pos]) && v < 1000000)
      v = v * 10 + (data[pos++] - '0');
    numbers[i] = v;
  }
  if (pos >= data.size() || !isspace((unsigned char)data[pos]))
    return "header not ended by a blank";
  pos++;
  const long w = numbers[0], h = numbers[1], maxval = numbers[2];
  if (w < 1 || h < 1)
    return "empty image";
  if (maxval < 1 || maxval > 255)
    return "maximum value out of range";
  const long body = kind == '4' ? (w + 7) / 8 * h : kind == '5' ? w * h : 3 * w * h;
  if ((long)(data.size() - pos) != body)
    return "body of " + std::to_string(data.size() - pos) + " bytes instead of " +
           std::to_string(body);
  return "";
}

// Empty when err is a failure report as the converter prints it: a first
// line starting "*** ", possibly after the warning about a malformed page,
// and no sanitizer report; otherwise what is wrong with it.
inline std::string report_problem(const std::string &err)
{
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
    return "sanitizer report";
  std::string e = err;
  const std::string warning = "Warning: This is not a well formed Lumo image\n";
  if (e.compare(0, warning.size(), warning) == 0)
    e = e.substr(warning.size());
  if (e.compare(0, 4, "*** ") != 0)
    return "no failure report";
  return "";
}

// In a child: becomes program with args, or ends with status 127.
// The arguments of an exec, made before the fork: the child of a process
// with threads may only make calls that take no lock (a worker may hold the
// allocator's at the fork).
inline std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(0);
  return argv;
}

struct Outcome {
  bool exited;  // false when a signal ended the program
  int status;   // exit status, or the signal
  std::string out;
  std::string err;
};

// Runs program with args; standard input from stdin_name (or /dev/null),
// standard output and error captured (standard output goes to stdout_name
// instead when one is given); a positive memory limit (bytes) is put on its
// address space.
inline Outcome run(const std::string &program, const std::vector<std::string> &args,
                   long long memory_limit = 0, const std::string &stdout_name = "",
                   const std::string &stdin_name = "")
{
  const std::string base = "/tmp/lumo_conversion_check." + std::to_string(getpid());
  const std::string out_name = stdout_name.empty() ? base + ".out" : stdout_name;
  const std::string err_name = base + ".err";
  std::vector<char *> argv = argv_of(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    if (memory_limit > 0) {
      struct rlimit rl = {(rlim_t)memory_limit, (rlim_t)memory_limit};
      setrlimit(RLIMIT_AS, &rl);
    }
    const int in = open(stdin_name.empty() ? "/dev/null" : stdin_name.c_str(), O_RDONLY);
    const int out = open(out_name.c_str(), O_WRONLY | O_CREAT | (stdout_name.empty() ? O_TRUNC : 0), 0644);
    const int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
      _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  Outcome r = {false, -1, "", ""};
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  r.err = read_file(err_name);
  unlink(err_name.c_str());
  if (stdout_name.empty()) {
    r.out = read_file(out_name);
    unlink(out_name.c_str());
  }
  return r;
}

} // namespace conversion_check

#endif
