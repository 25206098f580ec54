#pragma once
// The folder the open-file dialog starts in. Windows keeps, per program, the
// folder a file was last picked from and opens there the next time a dialog
// names no folder of its own; the file chooser forgets it and opens on
// "Recent". This keeps it the same way, in a small file under `settingsFolder`.
#include <string>

namespace afx {

class RememberedFolder {
 public:
  explicit RememberedFolder(std::string settingsFolder) : m_settingsFolder(std::move(settingsFolder)) {}

  // The folder last picked from while it still exists, else the working
  // folder (where Windows starts when it remembers none).
  std::string StartFolder() const;
  // Keeps the folder of `pickedFile`; a failure to write is no error (the
  // next dialog opens in the working folder).
  void Remember(const std::string& pickedFile) const;

  // This user's config folder for the program, the one XDG names.
  static std::string DefaultSettingsFolder();

 private:
  std::string FilePath() const;
  std::string m_settingsFolder;
};

}  // namespace afx
