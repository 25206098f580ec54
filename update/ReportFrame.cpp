#include "update/ReportFrame.h"

#include <array>
#include <cstring>

namespace {

uint32_t LoadU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool FieldFits(std::size_t offset, std::size_t width) {
  return offset <= kReportBodySize && width <= kReportBodySize - offset;
}

// What eight steps of the register do to each value of its top byte.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    table[i] = crc;
  }
  return table;
}();

}  // namespace

uint16_t ReportBody::U16(std::size_t offset) const {
  if (!FieldFits(offset, 2)) {
    return 0;
  }
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void ReportBody::SetU16(std::size_t offset, uint16_t value) {
  if (!FieldFits(offset, 2)) {
    return;
  }
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t ReportBody::U32(std::size_t offset) const {
  if (!FieldFits(offset, 4)) {
    return 0;
  }
  return LoadU32Le(bytes.data() + offset);
}

void ReportBody::SetU32(std::size_t offset, uint32_t value) {
  if (!FieldFits(offset, 4)) {
    return;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A word taken whole, most significant bit first, is its four bytes from the
// top one down; a byte at a time is eight times fewer steps than a bit at a
// time, which a 1 MiB file and every report's seal notice.
uint32_t ComputeWordCrc(const void* words, uint32_t wordCount) {
  const auto* p = static_cast<const uint8_t*>(words);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t w = 0; w < wordCount; ++w, p += 4) {
    for (int byte = 3; byte >= 0; --byte) {
      crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ p[byte]];
    }
  }
  return crc;
}

void SealReport(ReportBody& body) {
  body.SetU32(kReportChecksumOffset, ComputeWordCrc(body.data(), kReportSealedWords));
}

bool ReportChecksumValid(const ReportBody& body) {
  return ComputeWordCrc(body.data(), kReportSealedWords) == body.U32(kReportChecksumOffset);
}

bool ReportBodyFromInput(const uint8_t* report, std::size_t length, ReportBody& body) {
  if (report == nullptr || length < kReportSize) {
    return false;
  }
  std::memcpy(body.data(), report + 1, kReportBodySize);
  return true;
}

bool ReportBodyToOutput(const ReportBody& body, uint8_t* report, std::size_t capacity) {
  if (report == nullptr || capacity < kReportSize) {
    return false;
  }
  report[0] = kReportId;
  std::memcpy(report + 1, body.data(), kReportBodySize);
  return true;
}
