#pragma once
// What the tests of vantrel-flash's commands share: simulated lenses on a
// virtual bus, firmware files in a scratch folder, the commands run in this
// process with their output captured, and readers for that output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/Commands.h"
#include "tools/cli/Options.h"
#include "tools/cli/SimulatedBench.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline Bytes PayloadOf(std::size_t size, unsigned salt = 3) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return bytes;
}

inline std::string InQuotes(std::string_view text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "label:   value" lines of `info` and `list`, by label (leading blanks dropped).
inline std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(start, colon - start)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

class FlashFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("vantrel-flash-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(random()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    system = nullptr;
    bench.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void Simulate(cli::SimulateSetup setup = {}) {
    system = nullptr;
    bench = std::make_unique<cli::SimulatedBench>(setup);
    system = &bench->Hid();
  }
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::filesystem::path path = dir / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  int Info(const std::string& file) { return Capture([&] { return cli::RunInfo(*system, file, out, err); }); }
  int List(bool json = false) { return Capture([&] { return cli::RunList(*system, out, err, json); }); }
  int Update(const std::string& file, cli::ProgressStyle style = cli::ProgressStyle::kLines, double wait = 2.0) {
    cli::UpdateSettings settings;
    settings.files = {file};
    settings.waitSeconds = wait;
    settings.progress = style;
    return Update(settings);
  }
  int Update(const cli::UpdateSettings& settings) {
    return Capture([&] { return cli::RunUpdate(*system, settings, out, err); });
  }
  template <typename Run>
  int Capture(Run run) {
    out.str("");
    err.str("");
    return run();
  }

  std::filesystem::path dir;
  std::unique_ptr<cli::SimulatedBench> bench;
  hid::HidSystem* system = nullptr;  // what the commands run over
  std::ostringstream out, err;
};

}  // namespace testsupport
