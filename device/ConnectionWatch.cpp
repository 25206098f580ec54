// The connection watch: the poll that opens the lens, the removal watch, and
// the identity shown on the device line.
#include <string_view>

#include "update/FirmwareVersion.h"
#include "update/LensUpdate.h"

using afx::CString;

namespace {

constexpr const char* kMakerManufacturer = "KORVANE";
constexpr const char* kUnopenedLens = "lens found, cannot open it";

bool IsMakersLens(const CString& manufacturer) { return manufacturer == kMakerManufacturer; }

// Interface paths compare without regard to case, as the system's do.
bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void CLensUpdate::ConnectionPoll() {
  if (m_device.m_bConnected) return;
  if (!OpenLink()) {
    if (m_device.ListingFailed()) {
      ExplainFailedListing();
      m_view.ShowDeviceLine("disconnect");  // no lens can be seen, let alone opened
      return;
    }
    m_bListingExplained = false;
    if (m_device.LastOpenError().status == hid::Status::kNotFound) {
      m_view.ShowDeviceLine("disconnect");
      m_strExplainedPath.clear();  // gone: the next plug is explained again
      return;
    }
    ExplainUnopenedLens();
    // Not "disconnect": the lens is plugged in, and the hint said what to do.
    m_view.ShowDeviceLine(kUnopenedLens);
    return;
  }
  m_strExplainedPath.clear();
  m_bListingExplained = false;
  if (IsMakersLens(m_device.m_strManufacturer)) {
    m_view.ShowDeviceLine(m_device.m_strManufacturer.str() + "\t" + m_device.m_strProduct.str());
  } else {
    m_view.ShowDeviceLine("connect");
  }
  m_view.ShowProgress(0);
  m_view.ShowStatus("");
  SendCommand(CMD_GET_INFO);
}

void CLensUpdate::ExplainUnopenedLens() {
  const hid::Result why = m_device.LastOpenError();
  const std::string path = m_device.m_strDevicePath.str();
  if (path == m_strExplainedPath) return;
  m_strExplainedPath = path;
  std::string hint = m_device.HidSystem().OpenFailureHint(why);
  if (hint.empty() && why.status == hid::Status::kBusy) {
    hint = "Another program holds the lens (another updater, perhaps): close it, and the lens is found again.";
  }
  std::string text = "A lens is connected but cannot be opened: " + m_device.m_strManufacturer.str() + " " +
                     m_device.m_strProduct.str() + " at " + path + " (" + hid::Describe(why) + ").";
  if (!hint.empty()) text += "\n\n" + hint;
  m_view.OnLensInaccessible(text);
}

void CLensUpdate::ExplainFailedListing() {
  if (m_bListingExplained) return;
  m_bListingExplained = true;
  const hid::Result why = m_device.LastOpenError();
  std::string text = "The USB HID devices cannot be listed (" + hid::Describe(why) + "), so no lens can be found.";
  if (const std::string hint = m_device.HidSystem().OpenFailureHint(why); !hint.empty()) text += "\n\n" + hint;
  m_view.OnLensInaccessible(text);
}

void CLensUpdate::ShowLensIdentity(const ReportBody& reply) {
  m_view.OnIdentified({m_device.m_strManufacturer.str(), m_device.m_strProduct.str(), reply.U16(2)});
  if (!IsMakersLens(m_device.m_strManufacturer)) {
    m_view.ShowDeviceLine("connect");
    return;
  }
  CString text;
  text.Format("%s %s %s", m_device.m_strManufacturer.GetString(), m_device.m_strProduct.GetString(),
              FirmwareVersionText(reply.U16(2)).c_str());
  m_view.ShowDeviceLine(text.str());
}

void CLensUpdate::OnInterfaceRemoved(const std::string& interfacePath) {
  if (SamePath(interfacePath, m_device.m_strDevicePath.str()) && m_device.m_bConnected) {
    m_view.ShowDeviceLine("disconnect");
    CloseLink();
    m_bRefreshButtons = true;
  }
}
