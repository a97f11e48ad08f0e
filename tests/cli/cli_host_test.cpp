// SPDX-License-Identifier: Apache-2.0
// What one host allows: one program at a time on a network (the host lock),
// a control port no other program shares, set-ip that checks where the
// controller went, discovery that asks again when the system dropped
// replies, and running short of open files. The front end in-process
// against the simulator, on the virtual clock.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cli/runner.h"
#include "fleet/host_lock.h"
#include "fleet/rollout_state.h"
#include "network/controller_nw.h"
#include "platform/files.h"
#include "platform/local_addresses.h"
#include "sim/simulator.h"
#include "support/format.h"
#include "support/sha256.h"
#include "tests/testkit/cli_testkit.h"

namespace {

using Result = testkit::CliResult;
using testkit::Holds;
using testkit::kImage;
using testkit::StringOf;

sim::ControllerConfig Config(const std::string& serial) {
  sim::ControllerConfig c;
  c.serialNumber = serial;
  return c;
}

class CliHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    eth1_ = sim_.AddEthernet("127.0.0.11", Config("100001"));
    eth2_ = sim_.AddEthernet("127.0.0.12", Config("100002"));
    ASSERT_TRUE(eth1_ && eth2_);
  }
  void TearDown() override {
    platform::SetLocalIPv4Addresses({});
    CControllerNW::SetReceiveBufferCap(0);
    CControllerNW::SetMostReplySharers(CControllerNW::kMostReplySharers);
  }
  Result Run(std::vector<std::string> args) {
    std::vector<std::string> all = {
        "--local-address",  "127.0.0.1", "--no-serial", "--audit-log", audit_,
        "--discovery-wait", "1000"};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::RunCli(all);
  }
  static bool Sent(const sim::EmulatedController* c) {
    return !c->messages().empty() || c->discoveryRequests() != 0;
  }

  testkit::LoopFixture fx_;
  sim::Simulator sim_;
  sim::EmulatedController *eth1_ = nullptr, *eth2_ = nullptr;
  testkit::TempFiles temp_;
  std::string audit_ = temp_.Write("");
};

// A child that holds the host lock until told to let go (a byte on its
// pipe, or the pipe's end); it says when it has taken it.
struct LockHolder {
  explicit LockHolder(const std::string& command) {
    int taken[2], release[2];
    EXPECT_EQ(pipe(taken), 0);
    EXPECT_EQ(pipe(release), 0);
    pid = fork();
    if (pid == 0) {
      close(taken[0]);
      close(release[1]);
      HostLock lock;
      std::string message;
      const bool ok = lock.Take(command, false, message) == HostLock::Outcome::kTaken;
      char c = ok ? 'y' : 'n';
      if (write(taken[1], &c, 1) != 1) _exit(2);
      if (read(release[0], &c, 1) < 0) _exit(3);
      _exit(ok ? 0 : 1);
    }
    close(taken[1]);
    close(release[0]);
    releaseFd = release[1];
    char c = 0;
    EXPECT_EQ(read(taken[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(taken[0]);
  }
  // Lets go after ms of real time, from a thread: the test meanwhile waits
  // in the front end.
  std::thread ReleaseAfter(int ms) {
    return std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      close(releaseFd);
      releaseFd = -1;
    });
  }
  bool Exited() {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
  }
  ~LockHolder() {
    if (releaseFd >= 0) close(releaseFd);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
  int releaseFd = -1;
};

TEST_F(CliHost, SecondProgramIsRefusedAtOnceAndSendsNothing) {
  const std::string file = temp_.Write(kImage);
  LockHolder holder("upgrade app.hex 100001 100002");
  const std::string expected = StrPrintf("another brixmond-cli (pid %d, started ", holder.pid);
  const std::string tail =
      ": upgrade app.hex 100001 100002) is working on this network; nothing was sent";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"upgrade", file, "100001"},
           {"set-ip", "100002", "--dhcp"},
           {"--json", "set-ip", "100002", "--ip", "127.0.0.40", "--mask", "255.0.0.0"}}) {
    const Result r = Run(args);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    const bool json = args[0] == "--json";
    const std::string said = json ? StringOf(r.Json(), "error") : r.err;
    EXPECT_NE(said.find(expected), std::string::npos) << r.out << r.err;
    EXPECT_NE(said.find(tail), std::string::npos) << r.out << r.err;
    if (json) {
      EXPECT_EQ(said.rfind("another brixmond-cli (pid ", 0), 0u) << r.out;
    }
  }
  EXPECT_FALSE(Sent(eth1_));
  EXPECT_FALSE(Sent(eth2_));
  // Looking changes nothing: discovery and a dry run need no lock.
  EXPECT_EQ(Run({"upgrade", file, "100001", "--dry-run"}).code, 0);
  EXPECT_TRUE(eth1_->messages().empty());
}

TEST_F(CliHost, WaitLockWaitsForTheHolderThenRuns) {
  LockHolder holder("set-ip 100001 --dhcp");
  std::thread release = holder.ReleaseAfter(300);
  const Result r = Run({"--wait-lock", "set-ip", "100002", "--dhcp"});
  release.join();
  EXPECT_EQ(r.code, 0) << r.err;
  // It says whom it waits for: a silent wait would look like a hang.
  const std::string waiting =
      StrPrintf("brixmond-cli: waiting: another brixmond-cli (pid %d, started ", holder.pid);
  EXPECT_EQ(r.err.rfind(waiting, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(": set-ip 100001 --dhcp) is working on this network (--wait-lock)\n"),
            std::string::npos)
      << r.err;
  // It ran only once the holder had let go.
  EXPECT_TRUE(holder.Exited() || [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return holder.Exited();
  }());
  EXPECT_TRUE(eth2_->settings().dhcp);
  // The lock is free again once a run has ended.
  HostLock after;
  std::string message;
  EXPECT_EQ(after.Take("check", false, message), HostLock::Outcome::kTaken) << message;
}

// A resumed run that waited for the lock reads its state after the wait:
// the run it waited for may have done what was left, and doing it again
// would upgrade those controllers twice.
TEST_F(CliHost, ResumeThatWaitedReadsTheStateTheHolderLeft) {
  const std::string file = temp_.Write(kImage);
  RolloutState state;
  state.file = platform::AbsolutePath(file);
  std::string error;
  ASSERT_TRUE(Sha256OfFile(file, state.sha256, error)) << error;
  state.arguments = {"upgrade", state.file};
  state.controllers = {{"100001", "not-started", ""}, {"100002", "failed", "erase failed"}};
  const std::string path = temp_.Write("");
  ASSERT_TRUE(WriteRolloutState(path, state, error)) << error;
  LockHolder holder("upgrade --resume " + path);
  // What the holder's run leaves before it lets go.
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RolloutState after = state;
    for (auto& c : after.controllers) c = {c.serial, "success", ""};
    std::string e;
    EXPECT_TRUE(WriteRolloutState(path, after, e)) << e;
    close(holder.releaseFd);
    holder.releaseFd = -1;
  });
  const Result r = Run({"--wait-lock", "upgrade", "--resume", path});
  done.join();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("nothing left to do in " + path), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(Sent(eth1_));
  EXPECT_FALSE(Sent(eth2_));
  EXPECT_EQ(std::filesystem::file_size(audit_), 0u) << "no controller was audited";
}

// A link planted at the lock's name is not written through: the lock is
// refused and the file it points at stays as it was.
TEST_F(CliHost, LockIsNotTakenThroughALink) {
  const std::string path = HostLock::Path();
  const std::string target = path + ".target";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(target) << "keep"; }
  unlink(path.c_str());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  HostLock lock;
  std::string message;
  EXPECT_EQ(lock.Take("upgrade x.hex 100001", false, message), HostLock::Outcome::kError);
  EXPECT_NE(message.find("cannot open the host lock"), std::string::npos) << message;
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  unlink(path.c_str());
  unlink(target.c_str());
}

int BoundTo(const char* address, bool reuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(CControllerNW::kControlPort);
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(CliHost, ControlPortIsNeverShared) {
  // Another program on the port: said so, instead of a silent discovery.
  for (bool reuse : {false, true}) {
    const int other = BoundTo("127.0.0.1", reuse);
    ASSERT_GE(other, 0);
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"discover"};
      if (json) args.insert(args.begin(), "--json");
      const Result r = Run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE((json ? StringOf(r.Json(), "error") : r.err)
                    .find("another program uses UDP port 30310 on 127.0.0.1"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(r.out.find("no controller answered"), std::string::npos);
    }
    close(other);
  }
  // The program on the port is another brixmond-cli: it is named.
  {
    LockHolder holder("upgrade app.hex 100001");
    const int other = BoundTo("127.0.0.1", false);
    ASSERT_GE(other, 0);
    const Result r = Run({"discover"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("another program uses UDP port 30310 on 127.0.0.1: another brixmond-cli "
                         "(pid " +
                         std::to_string(holder.pid) + ", started "),
              std::string::npos)
        << r.err;
    close(other);
  }
  // While the port is ours, no one else can bind it, asked to share or not.
  CControllerNW::SetListCap(CControllerNW::kDefaultListCap);
  platform::SetLocalIPv4Addresses({"127.0.0.1"});
  CControllerNW nw;
  ASSERT_EQ(nw.getEthernetSetUpFailure(), "");
  for (const char* address : {"127.0.0.1", "0.0.0.0"})
    for (bool reuse : {false, true}) {
      const int thief = BoundTo(address, reuse);
      EXPECT_LT(thief, 0) << address << (reuse ? " with" : " without") << " SO_REUSEADDR";
      if (thief >= 0) close(thief);
    }
}

TEST_F(CliHost, SetIpRefusesATakenAddressAndChecksWhereTheControllerWent) {
  const std::vector<std::string> taken = {"set-ip",     "100001", "--ip",
                                          "127.0.0.12", "--mask", "255.0.0.0"};
  const Result refused = Run(taken);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("100001: IP change refused"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("127.0.0.12 is the address of controller 100002; nothing was sent"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(eth1_->messages().empty());

  // Forced, it goes; the controller cannot take an address in use and
  // still answers where it was: a failure that says so.
  std::vector<std::string> forced = taken;
  forced.insert(forced.begin(), "--json");
  forced.push_back("--force");
  const Result went = Run(forced);
  EXPECT_EQ(went.code, 1) << went.out << went.err;
  EXPECT_FALSE(eth1_->messages().empty());
  EXPECT_EQ(eth1_->address(), "127.0.0.11");
  EXPECT_TRUE(Holds(went.Json(), {{"result", "failed"},
                                  {"reason",
                                   "the controller took the settings but answers at 127.0.0.11, "
                                   "not at 127.0.0.12"},
                                  {"address_after", "127.0.0.11"}}));

  // To DHCP: the address it took is told.
  const Result dhcp = Run({"set-ip", "100002", "--dhcp"});
  EXPECT_EQ(dhcp.code, 0) << dhcp.err;
  EXPECT_EQ(dhcp.out, "100002: IP change successful; now answers at 127.0.0.200\n");
  const Result fixed = Run({"--json", "set-ip", "100001", "--ip", "127.0.0.31", "--mask",
                            "255.0.0.0", "--gateway", "127.0.0.1"});
  EXPECT_EQ(fixed.Json(),
            nlohmann::json(
                {{"serial", "100001"}, {"result", "success"}, {"address_after", "127.0.0.31"}}));

  // The audit lines hold what was asked for.
  std::set<std::string> settings;
  for (const auto& line : testkit::ParseJsonLines(testkit::ReadFile(audit_)))
    settings.insert(StringOf(line, "settings"));
  for (const char* asked : {"ip 127.0.0.12 mask 255.0.0.0 gateway 0.0.0.0", "dhcp",
                            "ip 127.0.0.31 mask 255.0.0.0 gateway 127.0.0.1"})
    EXPECT_TRUE(settings.count(asked)) << asked;
}

TEST_F(CliHost, SetIpToAControllerThatIsNotFoundAgainFails) {
  // It takes the address, then answers nothing.
  std::vector<std::string> args = {"set-ip", "100001", "--ip", "127.0.0.33", "--mask", "255.0.0.0"};
  platform::Loop().StartTimer(3000, [this](uint32_t, uint32_t) { eth1_->faults.silent = true; });
  // Silenced once it has been listed and while its sequence runs.
  const Result r = Run(args);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("100001: the controller took the settings but does not answer at "
                       "127.0.0.33"),
            std::string::npos)
      << r.err;
}

// Many controllers and a receive buffer that holds a handful of replies.
class CliRounds : public CliHost {
 protected:
  void SetUp() override {
    CliHost::SetUp();
    for (int i = 0; i < kMany; ++i) {
      many_.push_back(
          sim_.AddEthernet(StrPrintf("127.0.1.%d", i + 1), Config(StrPrintf("3%05d", i))));
      ASSERT_TRUE(many_.back());
    }
    CControllerNW::SetReceiveBufferCap(4096);
    // The rounds alone, without sockets sharing the port.
    CControllerNW::SetMostReplySharers(0);
  }
  static int Listed(const Result& r) {
    const nlohmann::json list = r.Json();
    return list.is_array() ? static_cast<int>(list.size()) : -1;
  }
  static constexpr int kMany = 60;
  std::vector<sim::EmulatedController*> many_;
};

TEST_F(CliRounds, DiscoveryAsksAgainUntilARoundLosesNothing) {
  // The first broadcast's replies come all at once; later ones spread out.
  platform::Loop().StartTimer(500, [this](uint32_t, uint32_t) {
    for (size_t i = 0; i < many_.size(); ++i)
      many_[i]->faults.replyDelayMs = static_cast<uint32_t>(1 + i);
  });
  const Result r = Run({"--json", "discover"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Listed(r), kMany + 2) << r.err;
  EXPECT_NE(r.err.find("discovery took 2 rounds"), std::string::npos) << r.err;
}

TEST_F(CliRounds, RepliesStillLostAtTheEndFailAndNameTheRemedy) {
  const Result r = Run({"discover"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(StrPrintf("in the last of %d rounds", 6)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sysctl net.core.rmem_max"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--max-controllers"), std::string::npos) << r.err;
  // A named controller whose reply was among those lost: the cause is named.
  const std::string file = temp_.Write(kImage);
  const Result up = Run({"upgrade", file, StrPrintf("3%05d", kMany - 1)});
  EXPECT_EQ(up.code, 3) << up.err;
  EXPECT_NE(up.err.find("discovery replies lost"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("sysctl net.core.rmem_max"), std::string::npos) << up.err;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.push_back(atoi(e->d_name));
  closedir(dir);
  return fds;
}

TEST_F(CliHost, RunningShortOfOpenFilesNamesTheRemedy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizers: the sanitizers open files of their own, which the lowered "
                  "limit this test sets refuses";
#endif
  const std::string file = temp_.Write(kImage);
  const Result r = testkit::InChild([&]() -> Result {
    // Room for three more: the host lock, the control socket and one
    // controller's data socket; the second controller finds none.
    const std::vector<int> open = OpenDescriptors();
    const std::set<int> used(open.begin(), open.end());
    int limit = 0;
    for (int free = 0; free < 3; ++limit)
      if (!used.count(limit)) ++free;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return {90, "", "setrlimit failed"};
    // No record that could also run short: the exit code is the upgrade's.
    audit_ = "";
    return Run({"--fleet-memory", "", "upgrade", file, "100001", "100002"});
  });
  const std::string& err = r.err;
  EXPECT_EQ(r.code, 1) << err;
  EXPECT_NE(err.find("could not be opened: too many open files (the limit is "), std::string::npos)
      << err;
  EXPECT_NE(err.find("'ulimit -n'"), std::string::npos) << err;
  EXPECT_NE(err.find("--max-parallel"), std::string::npos) << err;
}

}  // namespace

namespace {

// Ctrl-C once the settings are sent: the change is let finish, so that
// where the controller now answers is told and the audit trail holds it.
TEST_F(CliHost, SetIpInterruptedAfterItsSettingsFinishesAndIsAudited) {
  testkit::LoopWatch watch;
  watch.RaiseWhen(SIGINT, [&] { return eth2_->CountMessages("EX100002") > 0; });
  const Result r = Run({"set-ip", "100002", "--dhcp"});
  ASSERT_TRUE(watch.raised());
  EXPECT_EQ(r.code, 128 + SIGINT) << r.out << r.err;
  EXPECT_EQ(r.out, "100002: IP change successful; now answers at 127.0.0.200\n") << r.err;
  EXPECT_NE(r.err.find("letting the IP change finish"), std::string::npos) << r.err;
  const auto lines = testkit::ParseJsonLines(testkit::ReadFile(audit_));
  ASSERT_EQ(lines.size(), 1u) << "one audit line";
  EXPECT_TRUE(testkit::Holds(
      lines[0],
      {{"action", "set-ip"}, {"serial", "100002"}, {"settings", "dhcp"}, {"result", "success"}}));
}

// Ctrl-C while a command waits for its reply: it was sent, so it is
// audited; the reply is still taken and shown.
TEST_F(CliHost, SendInterruptedWaitsForItsReplyAndIsAudited) {
  eth2_->faults.replyDelayMs = 500;
  testkit::LoopWatch watch;
  watch.RaiseWhen(SIGINT, [&] { return eth2_->CountMessages("VER") > 0; });
  const Result r = Run({"send", "100002", "VER", "--timeout", "2000"});
  ASSERT_TRUE(watch.raised());
  EXPECT_EQ(r.code, 128 + SIGINT) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("100002: reply\n", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("waiting for the reply to the command sent"), std::string::npos) << r.err;
  const auto lines = testkit::ParseJsonLines(testkit::ReadFile(audit_));
  ASSERT_EQ(lines.size(), 1u) << "one audit line";
  EXPECT_TRUE(testkit::Holds(lines[0], {{"action", "send"}, {"serial", "100002"}}));
}

}  // namespace
