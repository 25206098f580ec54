// The Windows program: the main window on Win32 dialogs, the lens through
// SetupAPI and the HID library. A plain main() serves as the entry point of
// the windowed program too (see app/CMakeLists.txt), so this file needs no
// Windows header.
#include <string>
#include <vector>

#include "app/AppArguments.h"
#include "app/UpdateViaCustomHidApp.h"
#include "platform/hid/win32/Win32HidSystem.h"
#include "platform/window/win32/Win32WindowSystem.h"

namespace {
CUpdateViaCustomHidApp theApp;
}  // namespace

int main(int argc, char** argv) {
  // Before anything can load a library: the system's own loads on our behalf
  // (the file dialog's, say) then never look in the program's folder either.
  hid::KeepDllSearchInSystemFolder();
  // A windowed program has no console to print usage to: what it cannot
  // take it leaves, and a file named opens with the window.
  const AppArguments args = ParseAppArguments(std::vector<std::string>(argv + 1, argv + argc));
  afx::Win32WindowSystem windows;
  hid::Win32HidSystem hidSystem;
  theApp.UseWindowSystem(windows);
  theApp.SetHidSystem(hidSystem);

  // The program's own file name captions its message boxes.
  theApp.SetExecutablePath(afx::Win32WindowSystem::ExecutablePath());
  if (args.error.empty()) theApp.SetStartupFile(args.file);
  theApp.InitInstance();
  return 0;
}
