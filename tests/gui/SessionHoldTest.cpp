// The window holds off shutdown and sleep through logind while a lens is
// written: a real D-Bus (a private bus of our own standing in for the system
// bus) with a stand-in logind, the real GTK window and a simulated lens.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/GtkLensRig.h"
#include "sim/SimLens.h"
#include "update/FirmwarePacker.h"

extern char** environ;

namespace {

using namespace afx;
using namespace std::chrono_literals;
using testsupport::PayloadOf;

// A program of ours with its stdin and stdout on pipes; its stdout lines are
// collected as they come.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_reader = std::thread([this, fd = out[0]] {
      std::string partial;
      char buffer[256];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        partial.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_lines.push_back(partial.substr(0, end));
        }
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::thread m_reader;
};

class SessionHoldGtk : public testsupport::GtkLensRig {
 protected:
  void SetUp() override {
    GtkLensRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lens->PaceLikeFullSpeedUsb();
  }
  void TearDown() override {
    GtkLensRig::TearDown();
    logind.reset();
    dbus.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // A private bus taken for the system bus, with the stand-in logind on it.
  void StartSystemBus(bool holdReply = false) {
    dbus = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(dbus->Started()) << "dbus-daemon could not be started (package dbus-daemon)";
    ASSERT_TRUE(WaitLine(*dbus, "unix:")) << "dbus-daemon gave no address";
    const std::string address = dbus->Lines().front();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::vector<std::string> args{FAKE_LOGIND, address};
    if (holdReply) args.emplace_back("--hold-reply");
    logind = std::make_unique<Child>(args);
    ASSERT_TRUE(logind->Started());
    ASSERT_TRUE(WaitLine(*logind, "ready"));
  }

  // Runs the main loop until the program has said a line starting with `prefix`.
  bool WaitLine(const Child& child, const std::string& prefix, std::size_t count = 1) {
    return ws->RunUntil(
        [&] {
          std::size_t seen = 0;
          for (const std::string& line : child.Lines()) seen += line.starts_with(prefix) ? 1 : 0;
          return seen >= count;
        },
        30s);
  }

  void OpenWindowWithLensAndFile() {
    OpenWindow();
    bus.Plug(lens);
    dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05", PayloadOf(8192))).c_str());
    ASSERT_TRUE(ws->RunUntil([&] { return ws->IsWindowEnabled(ws->GetDlgItem(hwnd, IDC_START)); }, 30s));
  }

  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  std::unique_ptr<Child> dbus;
  std::unique_ptr<Child> logind;
};

TEST_F(SessionHoldGtk, StartTakesALogindLockWithTheReasonAndTheOutcomeLetsItGo) {
  StartSystemBus();
  OpenWindowWithLensAndFile();
  ws->Click(hwnd, IDC_START);
  ASSERT_TRUE(WaitLine(*logind, "Inhibit"));
  EXPECT_EQ(logind->Lines()[1], "Inhibit shutdown:sleep|Vantrel Updater|Updating the lens firmware|block");
  EXPECT_TRUE(dlg->Busy()) << "the lock came after the update";

  ASSERT_TRUE(ws->RunUntil([&] { return ws->GetWindowText(ws->GetDlgItem(hwnd, IDC_STATUS)) == "Updated successfully."; },
                           60s));
  ASSERT_TRUE(WaitLine(*logind, "released")) << "the lock outlived the update";
  EXPECT_EQ(logind->Lines().size(), 3u) << ::testing::PrintToString(logind->Lines());
}

// The hold goes while logind's answer is on its way: the descriptor that
// answer brings is closed as it arrives, not kept for ever.
TEST_F(SessionHoldGtk, AHoldThatGoesBeforeLogindAnswersClosesTheLockOnArrival) {
  StartSystemBus(/*holdReply=*/true);
  OpenWindow();
  std::unique_ptr<SessionEndHold> hold = ws->HoldOffSessionEnd(hwnd, "Updating the lens firmware");
  ASSERT_NE(hold, nullptr);
  ASSERT_TRUE(WaitLine(*logind, "Inhibit"));
  hold.reset();
  logind->Send("reply");
  EXPECT_TRUE(WaitLine(*logind, "released"));
}

// No system bus at all (a container, a minimal desktop): the update runs as
// ever, with nothing said about it.
TEST_F(SessionHoldGtk, WithoutASystemBusTheUpdateRunsAsEver) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus", 1);
  OpenWindowWithLensAndFile();
  ws->Click(hwnd, IDC_START);
  EXPECT_TRUE(ws->RunUntil(
      [&] { return ws->GetWindowText(ws->GetDlgItem(hwnd, IDC_STATUS)) == "Updated successfully."; }, 60s));
}

}  // namespace
