#pragma once
// The 64-byte report body shared by both directions of the lens protocol, and
// the word checksum that seals it (and every firmware file).
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr uint8_t CMD_GET_INFO = 5;
constexpr uint8_t CMD_START = 0x55;
constexpr uint8_t CMD_DATA = 0x5A;
constexpr uint8_t CMD_FINISH = 2;

constexpr std::size_t kReportBodySize = 64;
// On the wire a body travels behind a one-byte report id, always 0 outbound.
constexpr std::size_t kReportSize = kReportBodySize + 1;
constexpr uint8_t kReportId = 0;
// Words 0 to 14 carry the fields; word 15 (bytes 60 to 63) the checksum.
constexpr uint32_t kReportSealedWords = 15;
constexpr std::size_t kReportChecksumOffset = 60;

struct ReportBody {
  std::array<uint8_t, kReportBodySize> bytes{};

  uint8_t& operator[](std::size_t index) { return bytes[index]; }
  uint8_t operator[](std::size_t index) const { return bytes[index]; }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }

  uint8_t Command() const { return bytes[0]; }
  void Clear() { bytes.fill(0); }

  // Little-endian fields, whatever the host's byte order. An offset whose
  // field would not fit the body reads as 0 and is not written.
  uint16_t U16(std::size_t offset) const;
  void SetU16(std::size_t offset, uint16_t value);
  uint32_t U32(std::size_t offset) const;
  void SetU32(std::size_t offset, uint32_t value);
};
static_assert(sizeof(ReportBody) == kReportBodySize);
static_assert(std::is_trivially_copyable_v<ReportBody>);
static_assert(std::is_standard_layout_v<ReportBody>);

// CRC-32 over `wordCount` 32-bit words, each read little-endian from the bytes
// at `words` (no alignment needed): polynomial 0x04C11DB7, register starting at
// 0xFFFFFFFF, most significant bit first, no reflection and no final XOR.
uint32_t ComputeWordCrc(const void* words, uint32_t wordCount);

// Stores the checksum of words 0 to 14 in bytes 60 to 63.
void SealReport(ReportBody& body);
bool ReportChecksumValid(const ReportBody& body);

// Takes the body out of an input report (bytes 1 to 64; the report id in
// byte 0 is not examined). Returns false, leaving `body` untouched, when the
// report is shorter than kReportSize.
bool ReportBodyFromInput(const uint8_t* report, std::size_t length, ReportBody& body);

// Writes report id 0 and the body into an output report of kReportSize bytes.
// Returns false, writing nothing, when `capacity` is too small.
bool ReportBodyToOutput(const ReportBody& body, uint8_t* report, std::size_t capacity);
