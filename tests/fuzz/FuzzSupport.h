#pragma once
// What the fuzz targets share: a check that stops the run with a message the
// fuzzer keeps beside the input, the input read as a script, and a scratch
// file for the loader to read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// A broken rule is a finding: abort() makes libFuzzer save the input.
#define FUZZ_CHECK(condition, ...)                                                     \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                               \
      std::fprintf(stderr, "\n");                                                      \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

namespace fuzz {

// The input, read front to back; past its end every byte reads as 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}
  bool Done() const { return m_left == 0; }
  std::uint8_t Byte() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_data++;
  }
  void Bytes(std::uint8_t* into, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) into[i] = Byte();
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_left;
};

// One file per process (a fuzzer may run several), in memory where the
// system offers a memory-backed folder, removed when the process ends.
inline const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    std::filesystem::path folder = "/dev/shm";
    if (!std::filesystem::is_directory(folder, error)) folder = std::filesystem::temp_directory_path(error);
    return folder / ("vantrel-fuzz-" + std::to_string(::getpid()) + ".dfu");
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(ScratchFile(), ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return path;
}

}  // namespace fuzz
