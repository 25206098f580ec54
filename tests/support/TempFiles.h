#pragma once
// Files a test writes into the temporary folder, each under a name of its
// own, removed when the test ends.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    std::error_code ignored;
    for (const auto& file : m_files) std::filesystem::remove(file, ignored);
  }

  // Writes `bytes` to a new file whose name ends in `suffix`; returns its path.
  std::string Write(const std::vector<std::uint8_t>& bytes, const std::string& suffix = ".dfu") {
    const auto path = std::filesystem::temp_directory_path() /
                      ("vantrel-test-" + std::to_string(std::random_device{}()) + suffix);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    m_files.push_back(path);
    return path.string();
  }

 private:
  std::vector<std::filesystem::path> m_files;
};

}  // namespace testsupport
