#pragma once
// What an update object shows, and what it tells a program that drives it.
// The main window is one view, the command line another, a test's recorder a
// third. Every call may come from the update's own thread or from a worker of
// its device link, and none may wait for another thread: a worker inside a
// callback must never wait for the thread that closes its link.
#include <cstdint>
#include <string>

#include "update/Verdict.h"

// Which check refused a firmware file, in the order the load makes them.
enum class FirmwareCheck : std::uint8_t {
  kUnreadable,  // not a regular file, or it cannot be read whole
  kLength,      // not a whole number of 32-bit words ("unsupport file-3.")
  kHeader,      // too short for its header
  kTooLarge,    // more blocks than one update can address
  kChecksum,    // the checksum word does not match ("unsupport file-4.")
  kModel,       // made for another model than the connected lens
};

// What a refused file's message box says: the window's own words on the
// first line and the reason, where there is one, on a second.
std::string RefusedFileMessage(const std::string& text, const std::string& why);

struct LensIdentity {
  std::string manufacturer;
  std::string product;
  std::uint16_t version = 0;  // high byte major, low byte minor
};

class CLensUpdateView {
 public:
  // ---- What a person sees ----
  virtual void ShowDeviceLine(const std::string& text) = 0;
  virtual void ShowFirmwareInfo(const std::string& text) = 0;
  virtual void ShowFirmwarePath(const std::string& text) = 0;
  virtual void ShowStatus(const std::string& text) = 0;
  virtual void ShowProgress(int position) = 0;
  // A message the person acknowledges (a message box in the window). Only
  // on the update's own thread; the one call that may wait for the person.
  virtual void ShowMessage(const std::string& text) = 0;
  // Only on the update's own thread.
  virtual void Pause(unsigned milliseconds) = 0;

  // ---- What a program acts on without reading text ----
  virtual void OnIdentified(const LensIdentity& /*lens*/) {}
  // A file the update will not use. `text`: the window's own words for it,
  // the message box it shows (empty where the window says nothing); `why`:
  // the reason those words leave out (empty where they say it all). A
  // program that prints one line prints text + " " + why.
  virtual void OnFileRefused(FirmwareCheck /*check*/, const std::string& /*text*/, const std::string& /*why*/) {}
  // Data reports built so far out of the whole transfer; at most every 50 ms.
  virtual void OnProgress(unsigned /*sent*/, unsigned /*total*/) {}
  virtual void OnVerdict(UpdateVerdict /*verdict*/, const std::string& /*text*/) {}
  // After "Updated successfully." the lens restarted: it left, came back on
  // the same port and said it runs `now` (before: `before`); `matchesFile`:
  // that is the file's version. Once per successful update, on the reader
  // thread, after the status line says so.
  virtual void OnVersionConfirmed(std::uint16_t /*before*/, std::uint16_t /*now*/, bool /*matchesFile*/) {}
  // The device link was closed under the update (unplugged, or a time-out).
  virtual void OnLinkClosed() {}
  // A lens is there but cannot be opened (no permission, held by another
  // program): which lens, why, and what to do. Once per plug, on the update's
  // own thread; then the device line says it is there but cannot be opened.
  // Also, once until a listing works again, when the HID devices cannot be
  // listed at all (a system library missing); the device line then says
  // "disconnect".
  virtual void OnLensInaccessible(const std::string& /*explanation*/) {}
  // A HID interface went away, heard on the HID system's thread; the owner's
  // next RunDueTicks hands it to the update. Only when the update keeps its
  // own removal queue.
  virtual void OnRemovalHeard() {}

 protected:
  ~CLensUpdateView() = default;
};
