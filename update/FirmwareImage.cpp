#include "update/FirmwareImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "update/ReportFrame.h"
#include "update/TextRules.h"

namespace {

constexpr FirmwareLayout kLayout02{8, 8, 28};
constexpr FirmwareLayout kLayout03{32, 8, 52};
constexpr FirmwareLayout kLayoutWide{32, 32, 76};

static_assert(kLayoutWide.headerSize == sizeof(FirmwareHeader));

uint32_t LoadU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Copies up to `count` bytes starting at `offset`, as far as the file reaches.
void CopyClipped(char* dest, const uint8_t* file, std::size_t length, std::size_t offset,
                 std::size_t count) {
  if (offset >= length) {
    return;
  }
  std::memcpy(dest, file + offset, std::min(count, length - offset));
}

// One counted character of the version text. The subtraction is signed and a
// character below '0' spills ones into the nibbles above its own; doing the
// shift on the unsigned image gives the same bits without a signed shift.
uint16_t AddNibble(uint16_t value, char c, int shift) {
  const int32_t contribution = static_cast<int32_t>(static_cast<unsigned char>(c)) - 48;
  const uint32_t shifted = static_cast<uint32_t>(contribution) << shift;
  return static_cast<uint16_t>(value | shifted);
}

struct ModelRow {
  const char* name;
  const char* prefix;
  uint8_t tag;
};

constexpr std::array<ModelRow, 7> kModelTable{{
    {"QD431C", "QD431LX-C VER:", 'V'},
    {"QD431N", "QD431LX-N VER:", 'U'},
    {"QD270II", "QD270LX-II\t", 'W'},
    {"QD352P", "QD352P\t", 'W'},
    {"QD714C3", "QD714LX-C III\t", 'W'},
    {"QD714N-II", "QD714LX-N II\t", 'W'},
    {"QD438C", "QD438C\t", 'W'},
}};

std::string NormalisedForMatch(std::string_view text) {
  std::string result = UpperCased(text);
  // Order matters: "DF U" keeps its DFU because spaces go second.
  ReplaceAll(result, "DFU", "");
  ReplaceAll(result, " ", "");
  return result;
}

}  // namespace

FirmwareLayout FirmwareLayoutFromFormat(const char* field, std::size_t fieldSize) {
  const std::string text = FieldText(field, fieldSize);
  if (text == "0.2") {
    return kLayout02;
  }
  if (text == "0.3") {
    return kLayout03;
  }
  return kLayoutWide;
}

uint8_t FirmwareHeaderSizeOfFile(const uint8_t* file, std::size_t length) {
  if (file == nullptr || length < kFirmwareMinLength) {
    return 0;
  }
  const auto* format = reinterpret_cast<const char*>(file + kFirmwareFormatOffset);
  const uint8_t headerSize = FirmwareLayoutFromFormat(format, kFirmwareFormatSize).headerSize;
  return length < headerSize ? 0 : headerSize;
}

uint8_t ReadFirmwareHeader(const uint8_t* file, std::size_t length, FirmwareHeader& header) {
  std::memset(&header, 0, sizeof header);
  if (file == nullptr) {
    return 0;
  }
  if (length >= 4) {
    header.dwCrc = LoadU32Le(file);
  }
  CopyClipped(header.szFormat, file, length, kFirmwareFormatOffset, kFirmwareFormatSize);
  if (length < kFirmwareMinLength) {
    return 0;
  }
  const FirmwareLayout layout = FirmwareLayoutFromFormat(header.szFormat);
  CopyClipped(header.szModel, file, length, kFirmwareModelOffset, layout.modelSize);
  CopyClipped(header.szVersion, file, length, kFirmwareModelOffset + layout.modelSize,
              layout.versionSize);
  return length < layout.headerSize ? 0 : layout.headerSize;
}

uint16_t FirmwareVersionFromText(const char (&szVersion)[32]) {
  uint16_t value = 0;
  if (szVersion[11] != 0) {
    for (int i = 0; i < 4; ++i) {
      value = AddNibble(value, szVersion[8 + i], 12 - 4 * i);
    }
    return value;
  }
  int counted = 0;
  for (int i = 0; i < 5; ++i) {
    if (szVersion[i] == '.') {
      continue;
    }
    if (counted < 4) {
      value = AddNibble(value, szVersion[i], 12 - 4 * counted);
    }
    ++counted;
  }
  return value;
}

uint32_t FirmwareFileChecksum(const uint8_t* file, std::size_t length) {
  if (file == nullptr || length < 4) {
    return ComputeWordCrc(nullptr, 0);
  }
  const std::size_t words =
      std::min<std::size_t>((length - 4) / 4, std::numeric_limits<uint32_t>::max());
  return ComputeWordCrc(file + 4, static_cast<uint32_t>(words));
}

bool FirmwareFileChecksumValid(const uint8_t* file, std::size_t length) {
  if (file == nullptr || length < 4) {
    return false;
  }
  return FirmwareFileChecksum(file, length) == LoadU32Le(file);
}

uint32_t BlockRoundedLength(uint32_t payloadLength) {
  if (payloadLength % kBlockSize == 0) {
    return payloadLength;
  }
  // Within 1023 bytes of 4 GiB this wraps to 0, as a 32-bit count does.
  return payloadLength / kBlockSize * kBlockSize + kBlockSize;
}

uint32_t BlockCountFor(uint32_t payloadLength) {
  return payloadLength / kBlockSize + (payloadLength % kBlockSize != 0 ? 1 : 0);
}

uint16_t TotalPacketsFor(uint32_t payloadLength) {
  return static_cast<uint16_t>(BlockRoundedLength(payloadLength) / kBlockSize * kPacketsPerBlock);
}

bool PayloadFitsTransfer(uint32_t payloadLength) {
  return BlockCountFor(payloadLength) <= kMaxBlocks;
}

FirmwareModelDescription LookUpFirmwareModel(std::string_view model, std::string_view version) {
  FirmwareModelDescription result;
  result.workModel = UpperCased(model);
  for (const ModelRow& row : kModelTable) {
    if (result.workModel == row.name) {
      result.shown = std::string(row.prefix).append(version);
      result.tag = row.tag;
      return result;
    }
  }
  // "%s\t %s" with the model as the header spells it, not upper-cased.
  result.shown = std::string(model).append("\t ").append(version);
  result.workModel = result.shown;
  return result;
}

FirmwareModelDescription LookUpFirmwareModel(const FirmwareHeader& header) {
  return LookUpFirmwareModel(FieldText(header.szModel), FieldText(header.szVersion));
}

bool ModelMatchesProduct(std::string_view model, std::string_view product) {
  return NormalisedForMatch(model) == NormalisedForMatch(product);
}
