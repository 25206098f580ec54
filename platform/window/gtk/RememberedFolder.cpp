#include "platform/window/gtk/RememberedFolder.h"

#include <glib.h>

#include <cerrno>

namespace afx {

namespace {

constexpr const char* kGroup = "File Dialog";
constexpr const char* kKey = "LastFolder";

std::string Owned(gchar* text) {
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

}  // namespace

std::string RememberedFolder::DefaultSettingsFolder() {
  const char* program = g_get_prgname();
  return Owned(g_build_filename(g_get_user_config_dir(), program && *program ? program : "vantrel-updater", nullptr));
}

std::string RememberedFolder::FilePath() const {
  return Owned(g_build_filename(m_settingsFolder.c_str(), "file-dialog.ini", nullptr));
}

std::string RememberedFolder::StartFolder() const {
  std::string folder;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, FilePath().c_str(), G_KEY_FILE_NONE, nullptr)) {
    // Kept as a URI: a file name need not be UTF-8, a key file's values must be.
    if (gchar* uri = g_key_file_get_string(file, kGroup, kKey, nullptr)) {
      folder = Owned(g_filename_from_uri(uri, nullptr, nullptr));
      g_free(uri);
    }
  }
  g_key_file_free(file);
  if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) return folder;
  return Owned(g_get_current_dir());
}

void RememberedFolder::Remember(const std::string& pickedFile) const {
  const std::string folder = Owned(g_path_get_dirname(pickedFile.c_str()));
  if (!g_path_is_absolute(folder.c_str())) return;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return;
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, kKey, uri);
  g_free(uri);
  GError* error = nullptr;
  if (g_mkdir_with_parents(m_settingsFolder.c_str(), 0700) != 0 ||
      !g_key_file_save_to_file(file, FilePath().c_str(), &error)) {
    g_debug("RememberedFolder: %s not kept: %s", folder.c_str(), error ? error->message : g_strerror(errno));
  }
  if (error) g_error_free(error);
  g_key_file_free(file);
}

}  // namespace afx
