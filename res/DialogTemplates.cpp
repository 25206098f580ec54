// The two dialog templates as tables; the Windows resource script holds the same.
#include "platform/window/DialogTemplate.h"
#include "res/resource.h"

namespace afx {

namespace {

constexpr DWORD kStatic = 0x50020000;       // visible child, left-aligned, WS_GROUP
constexpr DWORD kStaticNotify = 0x50020100;  // the same with SS_NOTIFY
constexpr DWORD kButton = 0x50010000;       // visible child push button, WS_TABSTOP

const DialogItemTemplate kMainItems[] = {
    {IDC_BROWSE, "Button", 220, 42, 41, 14, kButton, 0, ""},
    {IDC_START, "Button", 78, 62, 46, 13, kButton, 0, ""},
    {IDC_DEVICE_INFO, "Static", 60, 10, 154, 10, kStatic, 0, ""},
    {IDC_PROGRESS, "msctls_progress32", 10, 82, 250, 12, 0x50800001, 0, ""},
    {IDC_STATUS, "Static", 10, 98, 151, 12, kStatic, 0, ""},
    {IDC_DEVICE_LABEL, "Static", 11, 9, 37, 10, kStatic, 0, ""},
    {IDC_FIRMWARE_PATH, "Edit", 49, 42, 164, 14, 0x58810080, 0, ""},
    {IDC_FIRMWARE_LABEL, "Static", 11, 25, 37, 10, kStatic, 0, ""},
    {IDC_FIRMWARE_INFO, "Static", 60, 25, 153, 9, kStatic, 0, ""},
    {IDC_PATH_LABEL, "Static", 11, 44, 35, 9, kStatic, 0, ""},
    {IDC_ABOUT, "Button", 147, 62, 46, 13, kButton, 0, ""},
    {IDC_INSTRUCTIONS, "Static", 10, 113, 250, 79, 0x50820000, 0, ""},
    {IDC_LINK_CAPTION, "Static", 22, 200, 139, 9, kStatic, 0, ""},
    {IDC_LINK, "Static", 166, 200, 70, 9, kStaticNotify, 0, ""},
};

const DialogItemTemplate kAboutItems[] = {
    {IDC_ABOUT_LINK, "Static", 73, 97, 71, 11, kStaticNotify, WS_EX_TRANSPARENT, "static"},
    {IDC_COMPANY, "Static", 50, 81, 123, 11, kStatic, WS_EX_TRANSPARENT, "Static"},
    {IDC_NAME_VERSION, "Static", 18, 63, 128, 8, kStatic, WS_EX_TRANSPARENT, "Static"},
    {IDC_ABOUT_OK, "Button", 79, 113, 48, 14, kButton, 0, ""},
};

const DialogTemplate kTemplates[] = {
    {IDD_UPDATEVIACUSTOMHID_DIALOG, 0, 0, 268, 217, 0x90CA00C8, WS_EX_APPWINDOW, "MS Shell Dlg", 8, 400, "",
     kMainItems, sizeof(kMainItems) / sizeof(kMainItems[0])},
    {IDD_ABOUT, 0, 0, 218, 142, 0x80C800C8, 0, "MS Shell Dlg", 8, 400, "Dialog", kAboutItems,
     sizeof(kAboutItems) / sizeof(kAboutItems[0])},
};

}  // namespace

const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& t : kTemplates)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace afx
