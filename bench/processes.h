// SPDX-License-Identifier: Apache-2.0
// The programs under test, run by the benchmarks as processes of their own
// and measured from outside: started, waited for with their resource use,
// and the simulator brought up until it names its controllers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Monotonic seconds.
double Now();

// Path of a program beside the running one.
std::string BesideMe(const std::string& name);

// What a spawned program gets besides its arguments: variables added to
// its environment, an open-files limit (0: as inherited) and processors to
// run on (empty: any of this process's).
struct SpawnSetting {
  std::vector<std::string> environment;  // NAME=VALUE
  unsigned long openFilesSoft = 0, openFilesHard = 0;
  std::vector<int> cpus;
};

// Starts program with args, its stdout into outFd and its stderr into errFd
// (-1: the null device). Returns the pid or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int outFd, int errFd,
            const SpawnSetting& setting = {});

// The processors this process may run on, from its affinity mask (what
// taskset or a container gives it), not the machine's count.
std::vector<int> UsableCpus();
// Pins the calling process to cpus (none: leaves it as it is).
void PinTo(const std::vector<int>& cpus);

// How a waited-for process ended and what it used.
struct Usage {
  bool exited = false;
  int exitCode = -1;
  double cpuSeconds = 0, userSeconds = 0;
  long peakRssKiB = 0;
};
bool Wait(pid_t pid, Usage& usage);

// n-th controller address of a fleet: 127.0.1.1 upwards, hosts .0 and .255
// left out, as brixmond-sim --ethernet-range counts them.
std::string FleetAddress(int n);

// brixmond-sim, ready once it has named all the controllers it was given.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(SimProcess&& other) noexcept : pid_(other.pid_), usage_(other.usage_) {
    other.pid_ = -1;
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  bool Start(const std::string& program, const std::vector<std::string>& args, int controllers,
             std::string& error, const SpawnSetting& setting = {});
  void Stop();
  // What it used, once stopped.
  const Usage& usage() const { return usage_; }

 private:
  pid_t pid_ = -1;
  Usage usage_;
};

// Simulators for controllers first..first+count-1 of a fleet, at most
// perProcess to a process, serial numbers from firstSerial.
bool StartFleet(const std::string& program, int count, int perProcess, int firstSerial,
                const std::vector<std::string>& extraArgs, std::vector<SimProcess>& processes,
                std::string& error, const SpawnSetting& setting = {});

}  // namespace bench
