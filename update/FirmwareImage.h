#pragma once
// The firmware image file: checksum word, format-version text choosing one of
// three header layouts, model and version texts, then the payload. These are
// the pure rules of the file; loading it into the main window builds on them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// The header in its widest layout. Bytes a narrower layout does not supply
// are zero; a text ends at its first zero byte or at the end of its field.
struct FirmwareHeader {
  uint32_t dwCrc;
  char szFormat[8];
  char szModel[32];
  char szVersion[32];
};
static_assert(sizeof(FirmwareHeader) == 76);
static_assert(std::is_trivially_copyable_v<FirmwareHeader>);

constexpr std::size_t kFirmwareFormatOffset = 4;
constexpr std::size_t kFirmwareFormatSize = 8;
constexpr std::size_t kFirmwareModelOffset = 12;
// No layout is shorter than its format-version field's end.
constexpr std::size_t kFirmwareMinLength = kFirmwareModelOffset;

constexpr uint16_t kBlockSize = 1024;
constexpr uint16_t kPacketsPerBlock = 19;
// The transfer keeps 15 bits of the packet index: 1724 × 19 = 32756 < 32768.
constexpr uint32_t kMaxBlocks = 1724;

struct FirmwareLayout {
  uint8_t modelSize;    // M: file bytes of the model text, from offset 12
  uint8_t versionSize;  // V: file bytes of the version text, right after it
  uint8_t headerSize;   // H = 12 + M + V
};

// The layout chosen by a format-version field: its text (up to the first zero
// or the field end) compared whole and case-sensitively with "0.2" and "0.3";
// anything else, an empty text included, gives the 76-byte layout.
FirmwareLayout FirmwareLayoutFromFormat(const char* field, std::size_t fieldSize);
inline FirmwareLayout FirmwareLayoutFromFormat(const char (&szFormat)[kFirmwareFormatSize]) {
  return FirmwareLayoutFromFormat(szFormat, kFirmwareFormatSize);
}

// H of a file, or 0 when the file cannot hold its header: shorter than 12
// bytes (no complete format-version field) or shorter than the H its format
// selects. A caller refuses the file on 0 before interpreting anything else.
uint8_t FirmwareHeaderSizeOfFile(const uint8_t* file, std::size_t length);

// Fills `header` from the file: zeroes it, copies the checksum word and the
// format field, then the model and version bytes of the layout. Returns H, or
// 0 when the file is too short for its header; then only the bytes the file
// has are copied, the rest stays zero. Never reads past `length`.
uint8_t ReadFirmwareHeader(const uint8_t* file, std::size_t length, FirmwareHeader& header);

// The version number of a version field, one nibble per counted character, as
// the lens expects it in the finishing report: "10.05" gives 0x1005. When the
// twelfth byte is not zero the ninth to twelfth characters count; otherwise the
// first five bytes are walked, dots skipped, the first four others counted.
// Characters are not checked: each adds (code - 48) << shift, cut to 16 bits.
uint16_t FirmwareVersionFromText(const char (&szVersion)[32]);

// ComputeWordCrc over every whole word after the first. The file is valid
// when this equals the little-endian word at offset 0. 0xFFFFFFFF (no words)
// for files of fewer than 8 bytes.
uint32_t FirmwareFileChecksum(const uint8_t* file, std::size_t length);
// True when the file holds its first word and it matches FirmwareFileChecksum.
bool FirmwareFileChecksumValid(const uint8_t* file, std::size_t length);

// Block geometry of a payload of P bytes: R is P rounded up to whole blocks;
// each block, the last partial one included, goes out as 19 data reports.
uint32_t BlockRoundedLength(uint32_t payloadLength);
uint32_t BlockCountFor(uint32_t payloadLength);
// (R / 1024) × 19 cut to 16 bits, as the start report carries it.
uint16_t TotalPacketsFor(uint32_t payloadLength);
// Whether the transfer can address every data report of the payload.
bool PayloadFitsTransfer(uint32_t payloadLength);

// What the model table says about a firmware.
struct FirmwareModelDescription {
  std::string shown;           // the firmware information text
  std::string workModel;       // m_strFirmwareModel: upper-cased model, or `shown` for an unknown one
  std::optional<uint8_t> tag;  // model tag for the start report; none keeps the previous tag
};

// Looks the model text up in the model table, upper-cased first, whole and
// case-sensitive, first row wins. `model` and `version` are the texts as
// they stand in the header (see FieldText).
FirmwareModelDescription LookUpFirmwareModel(std::string_view model, std::string_view version);
FirmwareModelDescription LookUpFirmwareModel(const FirmwareHeader& header);

// Whether a firmware's model names a lens with this product string: both are
// upper-cased, stripped of every "DFU", then of every space, and compared.
bool ModelMatchesProduct(std::string_view model, std::string_view product);
