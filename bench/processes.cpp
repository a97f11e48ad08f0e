// SPDX-License-Identifier: Apache-2.0
#include "bench/processes.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/format.h"

namespace bench {

// Runs the benchmarked programs as child processes and reads what they used. Spawn forks, applies
// the setting in the child and execs; Wait reaps one pid and fills a Usage. SimProcess joins the
// two: Start reads the simulator's stderr until enough controllers are named, and Stop signals and
// reaps it. StartFleet spreads a fleet over several such processes.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string BesideMe(const std::string& name) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  // With no slash in the path rfind gives npos, and npos + 1 wraps to 0, so name comes back alone.
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

void PinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int outFd, int errFd,
            const SpawnSetting& setting) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // What this process has buffered goes out before the child can write to the same descriptors,
  // and the child inherits no unwritten copy.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  // The copies made by dup2 do not close on exec, so a pipe opened with O_CLOEXEC still reaches
  // the program as its stdout or stderr.
  dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
  dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
  for (const std::string& variable : setting.environment)
    putenv(const_cast<char*>(variable.c_str()));
  if (setting.openFilesSoft > 0) {
    const rlimit limit{setting.openFilesSoft, setting.openFilesHard};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  PinTo(setting.cpus);
  execv(program.c_str(), argv.data());
  // stderr is errFd by now, so SimProcess::Start reads this line and reports it as its error.
  std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
  _exit(127);
}

bool Wait(pid_t pid, Usage& usage) {
  int status = 0;
  rusage r{};
  pid_t got;
  do {
    got = wait4(pid, &status, 0, &r);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return false;
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  usage.exited = WIFEXITED(status);
  // A process ended by a signal has no exit code and keeps -1.
  usage.exitCode = usage.exited ? WEXITSTATUS(status) : -1;
  usage.userSeconds = seconds(r.ru_utime);
  usage.cpuSeconds = usage.userSeconds + seconds(r.ru_stime);
  usage.peakRssKiB = r.ru_maxrss;
  return true;
}

std::string FleetAddress(int n) { return StrPrintf("127.0.%d.%d", 1 + n / 254, 1 + n % 254); }

bool SimProcess::Start(const std::string& program, const std::vector<std::string>& args,
                       int controllers, std::string& error, const SpawnSetting& setting) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = StrPrintf("pipe: %s", std::strerror(errno));
    return false;
  }
  pid_ = Spawn(program, args, -1, err[1], setting);
  // With this copy of the write end still open, read would never see the end of file when the
  // simulator dies early, and Start would hang.
  close(err[1]);
  if (pid_ < 0) {
    close(err[0]);
    error = StrPrintf("fork: %s", std::strerror(errno));
    return false;
  }
  // One line per controller once it serves.
  std::string text;
  int named = 0;
  char buf[65536];
  error.clear();
  while (named < controllers) {
    const ssize_t got = read(err[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    size_t end;
    // A read may end in the middle of a line; the rest stays in text until the next read completes
    // it.
    while ((end = text.find('\n')) != std::string::npos) {
      if (text.rfind("brixmond-sim: controller ", 0) == 0)
        ++named;
      else if (error.empty())
        error = text.substr(0, end);
      text.erase(0, end + 1);
    }
  }
  close(err[0]);
  if (named < controllers) {
    if (error.empty())
      error = StrPrintf("the simulator named %d of %d controllers", named, controllers);
    Stop();
    return false;
  }
  error.clear();
  return true;
}

void SimProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Wait(pid_, usage_);
  // Makes a second Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

bool StartFleet(const std::string& program, int count, int perProcess, int firstSerial,
                const std::vector<std::string>& extraArgs, std::vector<SimProcess>& processes,
                std::string& error, const SpawnSetting& setting) {
  // With count 10 and perProcess 4 the processes serve 0 to 3, 4 to 7 and 8 to 9. On a failure
  // those already started stay in processes, for the caller to stop.
  for (int first = 0; first < count; first += perProcess) {
    const int last = std::min(count, first + perProcess) - 1;
    std::vector<std::string> args = {"--ethernet-range",
                                     FleetAddress(first) + "-" + FleetAddress(last),
                                     "--first-serial", std::to_string(firstSerial + first)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    SimProcess process;
    if (!process.Start(program, args, last - first + 1, error, setting)) return false;
    processes.push_back(std::move(process));
  }
  return true;
}

}  // namespace bench
