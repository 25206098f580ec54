#include "tools/cli/WindowJob.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "res/resource.h"
#include "update/ReportFrame.h"

namespace cli {

namespace {

// The longest stretch of window time one step covers. A step that comes late
// runs its timers once rather than in a burst, as a busy system coalesces
// timer messages; the window's clock then falls behind a little.
constexpr std::uint64_t kMaxStepMs = 50;
// Between steps the job sleeps this long; timers are 20 ms apart at the least.
constexpr auto kIdle = std::chrono::milliseconds(2);

}  // namespace

WindowJob::WindowJob(std::optional<std::string> onlyPath) : m_inner(hid::Hs()), m_tap(m_inner, std::move(onlyPath)) {
  m_previousLayer = afx::HasWindowSystem() ? &afx::Ws() : nullptr;
  afx::SetWindowSystem(&m_ws);
  hid::SetHidSystem(&m_tap);
  m_dlg = std::make_unique<CUpdateViaCustomHidDlg>();
  if (!m_dlg->Create()) {
    m_dlg.reset();
    hid::SetHidSystem(&m_inner);
    afx::SetWindowSystem(m_previousLayer);
    throw std::runtime_error("the main window could not be created");
  }
  m_window = m_dlg.get();
  m_hwnd = m_dlg->GetSafeHwnd();
  // The window's own handlers still do all the work; the job listens on the
  // way. Set before the first connection poll, which starts the workers.
  m_dlg->m_device.m_pReportCallback = &WindowJob::OnReport;
  m_dlg->m_device.m_pWriteDoneCallback = &WindowJob::OnWriteDone;
  m_dlg->m_device.m_pCallbackContext = this;
}

WindowJob::~WindowJob() {
  if (!m_dlg->IsEnded()) m_ws.CloseBox(m_hwnd);
  m_dlg.reset();
  hid::SetHidSystem(&m_inner);
  afx::SetWindowSystem(m_previousLayer);
}

void WindowJob::OnReport(const std::uint8_t* report, void* context) {
  auto* job = static_cast<WindowJob*>(context);
  CUpdateViaCustomHidDlg::OnReportReceived(report, job->m_window);
  ReportBody body;
  if (ReportBodyFromInput(report, kReportSize, body) && ReportChecksumValid(body) && body.Command() == CMD_GET_INFO) {
    job->m_identityVersion = body.U16(2);
    job->m_identified = true;
  }
}

void WindowJob::OnWriteDone(void* context) {
  auto* job = static_cast<WindowJob*>(context);
  CUpdateViaCustomHidDlg::OnWriteDone(job->m_window);
  ++job->m_writeDonePasses;
}

void WindowJob::Step() {
  const auto real = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
  const std::uint64_t now = m_ws.NowMs();
  if (real > now) {
    m_ws.AdvanceTime(static_cast<unsigned>(std::min(real - now, kMaxStepMs)));
  } else {
    m_ws.Pump();
  }
}

bool WindowJob::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Step();
    if (done()) {
      // A worker may have posted its texts just before the condition came true.
      m_ws.Pump();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdle);
  }
}

std::string WindowJob::Text(int controlId) const { return m_ws.GetWindowText(m_ws.GetDlgItem(m_hwnd, controlId)); }

bool WindowJob::Enabled(int controlId) const { return m_ws.IsWindowEnabled(m_ws.GetDlgItem(m_hwnd, controlId)); }

int WindowJob::BarPosition() const { return m_ws.GetProgressPos(m_ws.GetDlgItem(m_hwnd, IDC_PROGRESS)); }

int WindowJob::BarRange() const {
  const auto [low, high] = m_ws.GetProgressRange(m_ws.GetDlgItem(m_hwnd, IDC_PROGRESS));
  return high - low;
}

std::vector<afx::HeadlessWindowSystem::Change> WindowJob::TakeChanges() {
  // Every change is recorded on this thread (workers' changes are posted and
  // applied by the pump), so nothing slips in between the two calls.
  std::vector<afx::HeadlessWindowSystem::Change> changes = m_ws.Changes();
  m_ws.ClearChanges();
  std::erase_if(changes, [this](const afx::HeadlessWindowSystem::Change& change) {
    return change.window != m_hwnd || (change.what != "text" && change.what != "pos");
  });
  return changes;
}

std::vector<std::string> WindowJob::NewMessageBoxes(std::size_t before) const {
  std::vector<std::string> texts;
  const auto& boxes = m_ws.MessageBoxes();
  for (std::size_t i = before; i < boxes.size(); ++i) texts.push_back(boxes[i].text);
  return texts;
}

std::vector<std::string> WindowJob::Browse(const std::string& path) {
  const std::size_t before = m_ws.MessageBoxes().size();
  m_ws.QueueFileDialogAnswer(path);
  m_ws.Click(m_hwnd, IDC_BROWSE);
  return NewMessageBoxes(before);
}

std::vector<std::string> WindowJob::PressStart() {
  const std::size_t before = m_ws.MessageBoxes().size();
  m_ws.Click(m_hwnd, IDC_START);
  return NewMessageBoxes(before);
}

}  // namespace cli
