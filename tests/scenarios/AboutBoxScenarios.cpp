// The About box on every backend, opened from the main window: its texts and
// layout, the red link with the hand, how it ends, and the main window's
// timers running under it.
#include "res/ProductInfo.h"
#include "scenarios/WindowScenario.h"
#include "ui/AboutUpdate.h"
#include "update/FirmwarePacker.h"

using namespace afx;

namespace testsupport {

void AboutBoxScenario::WithAboutBox(const std::function<void(HWND)>& script) {
  bool done = false;
  driver->OnModal(IDD_ABOUT, [&](HWND box) {
    script(box);
    done = true;
  });
  driver->Click(hwnd, IDC_ABOUT);
  EXPECT_TRUE(WaitUntil([&] { return done; })) << "About opened no box";
  driver->OnModal(IDD_ABOUT, {});
}

namespace {

TEST_P(AboutBoxScenario, ShowsItsTextsAtTheTemplateLayoutWithTheCompanyLineWidened) {
  WithAboutBox([&](HWND box) {
    EXPECT_EQ(driver->Text(box, 0), "ABOUT");
    const struct {
      int id;
      const char* text;
    } texts[] = {
        {IDC_NAME_VERSION, "Vantrel Updater  Version:1.00"},
        {IDC_COMPANY, VANTREL_COMPANY_NAME},
        {IDC_ABOUT_LINK, VANTREL_WEB_ADDRESS},
        {IDC_ABOUT_OK, "OK"},
    };
    for (const auto& t : texts) {
      EXPECT_EQ(driver->Text(box, t.id), t.text) << "control " << t.id;
      RECT want = TemplateRect(box, IDD_ABOUT, t.id);
      if (t.id == IDC_COMPANY) {  // 40 pixels wider each way
        want.left -= 40;
        want.right += 40;
      }
      EXPECT_EQ(CRect(driver->ControlRect(box, t.id)), CRect(want)) << "control " << t.id;
      EXPECT_NE(driver->TextFits(box, t.id), false) << "text cut off in control " << t.id;
    }
    EXPECT_TRUE(driver->Focused(box, IDC_ABOUT_OK));

    EXPECT_EQ(driver->TextColor(box, IDC_ABOUT_LINK), RGB(255, 0, 0));
    EXPECT_EQ(driver->TextColor(box, IDC_COMPANY), RGB(0, 0, 0));
    EXPECT_EQ(driver->TextColor(box, IDC_NAME_VERSION), RGB(0, 0, 0));
    driver->Screenshot(box, "about-box");
    driver->Click(box, IDC_ABOUT_OK);
  });
}

TEST_P(AboutBoxScenario, ShowsTheHandOverTheLinkOnlyAndTheLinkOpensTheAddress) {
  WithAboutBox([&](HWND box) {
    // The box loads the same cursor as the main window.
    ASSERT_NE(dlg->m_hLinkCursor, nullptr);
    for (int id : {IDC_ABOUT_LINK, IDC_COMPANY, IDC_NAME_VERSION, IDC_ABOUT_OK, 0, IDC_ABOUT_LINK, 0})
      EXPECT_EQ(driver->PointerOver(box, id), id == IDC_ABOUT_LINK ? dlg->m_hLinkCursor : nullptr) << "over " << id;
    driver->Click(box, IDC_COMPANY);
    driver->Click(box, IDC_ABOUT_LINK);
    EXPECT_TRUE(WaitUntil([&] { return !driver->OpenedAddresses().empty(); }));
    EXPECT_EQ(driver->OpenedAddresses(), std::vector<std::string>{VANTREL_WEB_ADDRESS});
    driver->Click(box, IDC_ABOUT_OK);
  });
}

TEST_P(AboutBoxScenario, OkEndsWithZeroAndEscapeOrTheCloseBoxWithCancel) {
  const struct {
    const char* way;
    void (WindowDriver::*act)(HWND);
    int result;
  } ways[] = {
      {"OK", nullptr, 0},
      {"Escape", &WindowDriver::PressEscape, IDCANCEL},
      {"close box", &WindowDriver::CloseBox, IDCANCEL},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    AboutUpdate box(driver->Windows());
    driver->OnModal(IDD_ABOUT, [&](HWND h) { way.act ? ((*driver).*way.act)(h) : driver->Click(h, IDC_ABOUT_OK); });
    EXPECT_EQ(box.DoModal(), way.result);
  }
  EXPECT_EQ(AboutUpdate(driver->Windows()).GetRuntimeClass()->m_lpszClassName, std::string("AboutUpdate"));
  // The main window carries on as before.
  EXPECT_FALSE(dlg->IsEnded());
  EXPECT_TRUE(Enabled(IDC_ABOUT));
  EXPECT_TRUE(driver->HasTimer(hwnd, 3));
}

TEST_P(AboutBoxScenario, TheMainWindowsTimersRunUnderItAndSendingKeepsItShut) {
  WithAboutBox([&](HWND box) {
    // Only the main window's connection poll can open the lens.
    bus.Plug(lens);
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_DEVICE_INFO) == kIdentifiedLens; }))
        << "the device line shows \"" << Text(IDC_DEVICE_INFO) << "\"";
    EXPECT_TRUE(dlg->Connected());
    driver->PressEscape(box);
  });

  bool opened = false;
  driver->OnModal(IDD_ABOUT, [&](HWND box) {
    opened = true;
    driver->CloseBox(box);
  });
  // A transfer the lens holds at its start answer; the click comes before the
  // next tick locks the buttons.
  dlg->SetFirmwarePath(WriteFile("lens.dfu", PackFirmwareImage("0.3", "QD431C", "10.05",
                                                               std::vector<std::uint8_t>(1024, 0x11))));
  ASSERT_TRUE(WaitUntil([&] { return Enabled(IDC_START) && dlg->LinkSettled(); }));
  lens->DropNextAnswer(sim::AnswerKind::Start);
  driver->Click(hwnd, IDC_START);
  ASSERT_TRUE(WaitUntil([&] { return dlg->Sending(); }));
  driver->Click(hwnd, IDC_ABOUT);
  // Clicks are served in order: once the link's address opens, About has had its turn.
  driver->Click(hwnd, IDC_LINK);
  EXPECT_TRUE(WaitUntil([&] { return !driver->OpenedAddresses().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return Text(IDC_STATUS) == "Time out."; }));
  driver->OnModal(IDD_ABOUT, {});
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace testsupport
