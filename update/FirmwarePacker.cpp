#include "update/FirmwarePacker.h"

#include <cstring>
#include <stdexcept>

#include "update/FirmwareImage.h"
#include "update/ReportFrame.h"

namespace {

std::string Hex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// A text must survive the loader's reading unchanged: fit its field, and hold
// no zero byte that would end it early.
void CheckText(const char* what, const std::string& text, std::size_t fieldSize,
               const std::string& context) {
  if (text.size() > fieldSize) {
    throw std::invalid_argument("failed to pack firmware: " + std::string(what) + " \"" + text +
                                "\" too long" + context + ", got " +
                                std::to_string(text.size()) + " bytes but the field holds " +
                                std::to_string(fieldSize));
  }
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    throw std::invalid_argument("failed to pack firmware: " + std::string(what) +
                                " holds a zero byte at offset " + std::to_string(zero));
  }
}

void StoreU32Le(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::vector<uint8_t> PackFirmwareImage(const std::string& formatVersion, const std::string& model,
                                       const std::string& version,
                                       const std::vector<uint8_t>& payload) {
  CheckText("format version", formatVersion, kFirmwareFormatSize, "");
  char formatField[kFirmwareFormatSize] = {};
  std::memcpy(formatField, formatVersion.data(), formatVersion.size());
  const FirmwareLayout layout = FirmwareLayoutFromFormat(formatField);

  const std::string context = " for format \"" + formatVersion + "\"";
  CheckText("model text", model, layout.modelSize, context);
  CheckText("version text", version, layout.versionSize, context);

  if (payload.size() % 4 != 0) {
    throw std::invalid_argument("failed to pack firmware: payload size " + Hex(payload.size()) +
                                " is not a multiple of 4, and the image must be");
  }
  if (payload.size() > uint64_t{kMaxBlocks} * kBlockSize) {
    throw std::invalid_argument("failed to pack firmware: payload size " + Hex(payload.size()) +
                                " needs more than " + std::to_string(kMaxBlocks) +
                                " blocks, the most one transfer can send (" +
                                Hex(uint64_t{kMaxBlocks} * kBlockSize) + " bytes)");
  }

  std::vector<uint8_t> image(layout.headerSize + payload.size(), 0);
  std::memcpy(image.data() + kFirmwareFormatOffset, formatField, sizeof formatField);
  std::memcpy(image.data() + kFirmwareModelOffset, model.data(), model.size());
  std::memcpy(image.data() + kFirmwareModelOffset + layout.modelSize, version.data(),
              version.size());
  if (!payload.empty()) {
    std::memcpy(image.data() + layout.headerSize, payload.data(), payload.size());
  }
  StoreU32Le(image.data(), FirmwareFileChecksum(image.data(), image.size()));
  return image;
}
