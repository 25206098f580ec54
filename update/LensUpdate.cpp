#include "update/LensUpdate.h"

CLensUpdate::CLensUpdate(hid::HidSystem& hidSystem, CLensUpdateView& view, const LensUpdateSettings& settings)
    : m_device(hidSystem),
      m_view(view),
      m_removals(view),
      m_pDeviceListener(settings.deviceListener ? settings.deviceListener : &m_removals),
      m_pLinkObserver(settings.linkObserver) {
  m_nProgressRange = settings.progressRange;
  m_nModelTag = settings.modelTag;
  m_bFirmwareValid = false;
  m_bRefreshButtons = false;
}

CLensUpdate::~CLensUpdate() {
  // The workers call into this object: they end before it does.
  ShutDown();
}

void CLensUpdate::ShutDown() {
  ShutDownLink();
  m_device.UnregisterNotifications();
}

void CLensUpdate::ConfigureDeviceLink() {
  m_device.m_wVendorId = 0x0250;
  m_device.m_wProductId = 0x0251;
  m_device.m_pReportCallback = &CLensUpdate::OnReportReceived;
  m_device.m_pWriteDoneCallback = &CLensUpdate::OnWriteDone;
  // The callbacks cast the context back to this class, whatever derives from it.
  m_device.m_pCallbackContext = static_cast<void*>(this);
}

void CLensUpdate::ShutDownLink() {
  // No new call into the update can begin once the callbacks are cleared;
  // Close then waits for both workers. The transfer is not told: the view
  // may be going already.
  m_device.m_pReportCallback = nullptr;
  m_device.m_pWriteDoneCallback = nullptr;
  if (m_device.m_bConnected) m_device.Close();
}
