/*
 * Gives each window test a fresh driver, a scratch directory and an open main window, then takes
 * them down again. SetUp fills driver, dir, dlg and hwnd in that order, and the other methods rely
 * on them. TearDown closes the window before it deletes the directory.
 */
#include "scenarios/WindowScenario.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace testsupport {

void WindowScenario::SetUp() {
  driver = GetParam().make();
  if (!driver) {
    // A backend that found a display but could not open it has said so.
    ASSERT_FALSE(HasFailure()) << "the " << GetParam().name << " backend could not open its windows";
    GTEST_SKIP() << "no display to open windows on; run the GUI tests under xvfb-run";
  }
  // A parameterised test's name ends in "/0".
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A slash left in would act as a path separator: "Foo/0" becomes "Foo-0", one directory level.
  std::replace(name.begin(), name.end(), '/', '-');
  dir = std::filesystem::temp_directory_path() /
        ("vantrel-" + driver->Name() + "-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  OpenWindow();
}

// GoogleTest calls this even after SetUp failed or skipped, so driver may be null and dir empty.
void WindowScenario::TearDown() {
  if (driver) CloseWindow();
  if (!dir.empty()) {
    // With an error code, a failed removal neither throws nor fails the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

void WindowScenario::OpenWindow() {
  dlg = std::make_unique<CUpdateViaCustomHidDlg>(driver->Windows(), hidSystem);
  ASSERT_TRUE(dlg->Create());
  hwnd = dlg->GetSafeHwnd();
  ASSERT_TRUE(driver->WaitShown(hwnd)) << "the main window never showed";
}

void WindowScenario::CloseWindow() {
  // The close sequence joins the device link's workers before the window goes;
  // during an update the window asks first.
  if (dlg && !dlg->IsEnded()) {
    if (dlg->Sending()) driver->AnswerMessageBox(afx::IDYES);
    driver->CloseBox(hwnd);
  }
  dlg.reset();
}

void WindowScenario::ConnectAndIdentify() {
  bus.Plug(lens);
  // A timeout ends only this helper; the calling test runs on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == kIdentifiedLens; }))
      << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";
}

std::string WindowScenario::WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path.string();
}

// Control id 0 stands for the dialog itself. An unknown template or control records a failure and
// yields an empty rectangle.
afx::RECT WindowScenario::TemplateRect(afx::HWND dialog, int templateId, int controlId) {
  const afx::DialogTemplate* t = afx::FindDialogTemplate(templateId);
  if (t && controlId == 0) return driver->MapDialogRect(dialog, t->x, t->y, t->cx, t->cy);
  for (std::size_t i = 0; t && i < t->itemCount; ++i) {
    const auto& item = t->items[i];
    if (item.id == controlId) return driver->MapDialogRect(dialog, item.x, item.y, item.cx, item.cy);
  }
  ADD_FAILURE() << "no control " << controlId << " in template " << templateId;
  return {};
}

}  // namespace testsupport
