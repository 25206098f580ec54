// vantrel-flash run as its own process over its simulated lens, its output
// read through pipes as a shell pipeline or an SSH session reads it: what
// becomes of an update when that reader goes away or the terminal hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "integration/cli/FlashFixture.h"
#include "tools/cli/Options.h"
#include "update/FirmwarePacker.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Lines;
using testsupport::PayloadOf;

// The deadline of every wait: only for what never comes.
constexpr auto kDeadline = 60s;

// One run of the program, its stdout and stderr each on a pipe of ours.
class FlashProcess {
 public:
  explicit FlashProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The signals in question as a shell leaves them, whatever this process does with them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> all{VANTREL_FLASH_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  ~FlashProcess() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_out, m_err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  FlashProcess(const FlashProcess&) = delete;
  FlashProcess& operator=(const FlashProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  const std::string& Out() const { return m_outText; }
  const std::string& Err() const { return m_errText; }

  // Reads what comes until a complete line of stdout satisfies `wanted`.
  bool AwaitLine(const std::function<bool(const std::string&)>& wanted) {
    return Pump([&] {
      for (const std::string& line : Lines(m_outText.substr(0, m_outText.rfind('\n') + 1))) {
        if (wanted(line)) return true;
      }
      return false;
    });
  }
  // The reader of stdout goes away, as `head` does once it has its lines.
  void CloseOutput() {
    ::close(m_out);
    m_out = -1;
  }
  void Signal(int number) { ::kill(m_pid, number); }
  // Reads everything to the end and reaps the program. Its exit code, or
  // 128 + the signal that ended it, as a shell reports it; none by the deadline.
  std::optional<int> Wait() {
    if (!Pump([&] { return m_out < 0 && m_err < 0; })) return std::nullopt;
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) return std::nullopt;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  // Reads both pipes until `done` holds, both are at their end, or the deadline.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
      pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
      if (m_out < 0 && m_err < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return false;
      for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        int& fd = i == 0 ? m_out : m_err;
        if (got > 0) {
          (i == 0 ? m_outText : m_errText).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  std::string m_outText, m_errText;
  std::optional<int> m_status;
};

bool IsProgressLine(const std::string& line) { return line.find("Updating....") != std::string::npos; }

using FlashProcessTest = testsupport::FlashFixture;

// Neither a reader that goes away nor a hang-up stops an update under way:
// cut short, the lens would be left without working firmware. It goes on to
// the lens's verdict, and the exit code and stderr tell it.
TEST_F(FlashProcessTest, AnUpdateOutlivesItsReaderAndItsTerminal) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(96 * 1024)));
  const struct {
    const char* name;
    std::function<bool(const std::string&)> after;  // the line of stdout after which it happens
    bool closeOutput;
    bool hangUp;
    const char* note;  // what stderr says of it
  } cases[] = {
      {"the reader closes after the first line", [](const std::string&) { return true; }, true, false,
       "output stopped: its reader went away"},
      {"a hang-up while sending", IsProgressLine, false, true, "hang-up ignored"},
      {"a dropped session: a hang-up and the reader gone", IsProgressLine, true, true, "hang-up ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashProcess flash({"update", "--simulate", "--progress=lines", file});
    ASSERT_TRUE(flash.Started());
    ASSERT_TRUE(flash.AwaitLine(c.after)) << flash.Out() << flash.Err();
    if (c.hangUp) flash.Signal(SIGHUP);
    if (c.closeOutput) flash.CloseOutput();
    const std::optional<int> exit = flash.Wait();
    ASSERT_TRUE(exit) << "still running\n" << flash.Out() << flash.Err();
    EXPECT_EQ(*exit, cli::kExitOk) << flash.Out() << flash.Err();
    EXPECT_NE(flash.Err().find(c.note), std::string::npos) << flash.Err();
    if (c.closeOutput) {
      // The lens's verdict, where the reader of stdout can no longer see it.
      EXPECT_NE(flash.Err().find("the update ended with exit code 0: updated successfully"), std::string::npos)
          << flash.Err();
    } else {
      const std::vector<std::string> lines = Lines(flash.Out());
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "Updated successfully. 1.05 -> 10.05") << flash.Out();
    }
  }
}

// Ctrl-C or SIGTERM while `update` waits for the lens back from its restart
// ends the wait at once: the lens's verdict stands, and no version is claimed
// for a lens that has not said it.
TEST_F(FlashProcessTest, AStopWhileTheLensIsAwaitedEndsTheWaitAndClaimsNoVersion) {
  const std::string file = Write("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(2048)));
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    FlashProcess flash({"update", "--simulate=stay-away", "--confirm=3600", "--progress=lines", file});
    ASSERT_TRUE(flash.Started());
    ASSERT_TRUE(flash.AwaitLine([](const std::string& line) { return line.starts_with("Waiting up to 3600 s"); }))
        << flash.Out() << flash.Err();
    flash.Signal(signal);
    const std::optional<int> exit = flash.Wait();
    ASSERT_TRUE(exit) << "still waiting\n" << flash.Out() << flash.Err();
    EXPECT_EQ(*exit, cli::kExitOk) << flash.Out() << flash.Err();
    const std::vector<std::string> lines = Lines(flash.Out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Updated successfully. Not confirmed: stopped before the lens came back.");
    EXPECT_EQ(flash.Out().find(" -> "), std::string::npos) << flash.Out();
  }
}

}  // namespace
