/*
 * Checks how a firmware file is read: the format text picks a header layout, the layout locates
 * the model and version texts, and the bytes after the header are counted in blocks and packets.
 * MakeFile() builds the input files with field sizes passed in by the test, so a wrong layout
 * choice in the code under test shows up as a mismatch. Further tests cover what is done with the
 * parsed texts: the version number, the model table and the comparison with a product name. The
 * tests share no state.
 */
#include "update/FirmwareImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "update/ReportFrame.h"
#include "update/TextRules.h"

namespace {

// A firmware file built by hand, byte by byte, so that these tests do not
// lean on the packer. `format` is the whole 8-byte field.
std::vector<uint8_t> MakeFile(const std::string& format, std::size_t modelSize,
                              const std::string& model, std::size_t versionSize,
                              const std::string& version, std::size_t payloadSize) {
  // The zero fill pads short texts and leaves the checksum word at zero until the end. Model and
  // version are copied whole, so they must fit modelSize and versionSize; just the format text is
  // cut to its 8 bytes.
  std::vector<uint8_t> file(12 + modelSize + versionSize + payloadSize, 0);
  std::memcpy(file.data() + 4, format.data(), std::min<std::size_t>(format.size(), 8));
  std::memcpy(file.data() + 12, model.data(), model.size());
  std::memcpy(file.data() + 12 + modelSize, version.data(), version.size());
  for (std::size_t i = 0; i < payloadSize; ++i) {
    file[12 + modelSize + versionSize + i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // Can run while the first four bytes are still zero because the checksum skips that word; the
  // result is then stored there, lowest byte first.
  const uint32_t crc = FirmwareFileChecksum(file.data(), file.size());
  for (int i = 0; i < 4; ++i) {
    file[static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return file;
}

// The explicit size keeps zero bytes inside the text: built from the literal alone, "0.2\0junk"
// would stop after three characters.
std::string Field(const char* bytes, std::size_t size) { return std::string(bytes, size); }

// The header is 12 bytes of checksum and format plus the two text fields: 12 + 8 + 8 = 28, 12 + 32
// + 8 = 52, 12 + 32 + 32 = 76. The texts 0.2 and 0.3 must match exactly to choose the narrower
// layouts; an added space or digit falls back to the widest.
TEST(FirmwareLayout, FormatTextChoosesTheHeaderSize) {
  const struct {
    std::string field;  // all 8 bytes
    int headerSize;
    int modelSize;
    int versionSize;
  } cases[] = {
      {Field("0.2\0\0\0\0\0", 8), 28, 8, 8},
      {Field("0.3\0\0\0\0\0", 8), 52, 32, 8},
      {Field("0.2\0junk", 8), 28, 8, 8},  // the text ends at its zero
      {Field("0.20\0\0\0\0", 8), 76, 32, 32},
      {Field("0.2 \0\0\0\0", 8), 76, 32, 32},
      {Field(" 0.2\0\0\0\0", 8), 76, 32, 32},
      {Field("\0\0\0\0\0\0\0\0", 8), 76, 32, 32},
      {Field("0.4\0\0\0\0\0", 8), 76, 32, 32},
      {Field("0.2.0.3.", 8), 76, 32, 32},
  };
  for (const auto& c : cases) {
    char field[8];
    std::memcpy(field, c.field.data(), 8);
    const FirmwareLayout layout = FirmwareLayoutFromFormat(field);
    EXPECT_EQ(layout.headerSize, c.headerSize) << "field \"" << c.field << "\"";
    EXPECT_EQ(layout.modelSize, c.modelSize) << "field \"" << c.field << "\"";
    EXPECT_EQ(layout.versionSize, c.versionSize) << "field \"" << c.field << "\"";
  }
}

// A header that is cut short counts as no header: 72 of 76 bytes gives 0, not 72. At 12 bytes the
// format is known, but the texts are still missing.
TEST(FirmwareLayout, FileMustHoldItsHeader) {
  const std::vector<uint8_t> wide = MakeFile("0.4", 32, "QD431C", 32, "10.05", 0);
  const std::vector<uint8_t> v02 = MakeFile("0.2", 8, "QD431C", 8, "10.05", 0);
  const struct {
    const std::vector<uint8_t>* file;
    std::size_t length;
    int expected;
  } cases[] = {
      {&wide, 0, 0},  {&wide, 8, 0},  {&wide, 11, 0},  {&wide, 12, 0},
      {&wide, 72, 0}, {&wide, 76, 76}, {&v02, 24, 0},   {&v02, 28, 28},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirmwareHeaderSizeOfFile(c.file->data(), c.length), c.expected)
        << c.length << " bytes of a " << c.file->size() << "-byte header";
  }
  EXPECT_EQ(FirmwareHeaderSizeOfFile(nullptr, 100), 0);
}

TEST(ReadFirmwareHeader, PlacesEachLayoutsTextsAtTheStartOfTheWideFields) {
  const struct {
    const char* format;
    std::size_t modelSize;
    std::size_t versionSize;
    std::string model;
    std::string version;
  } cases[] = {
      {"0.2", 8, 8, "QD431C", "10.05"},
      {"0.2", 8, 8, "ABCDEFGH", "12345678"},  // fields without a zero
      {"0.3", 32, 8, "QD714N-II", "1.0.5"},
      {"", 32, 32, std::string(32, 'M'), std::string(32, 'v')},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> file =
        MakeFile(c.format, c.modelSize, c.model, c.versionSize, c.version, 8);
    FirmwareHeader header;
    // The 0xCC fill makes sure that bytes beyond a narrow field were set to zero by the read and
    // were not merely zero already.
    std::memset(&header, 0xCC, sizeof header);
    ASSERT_EQ(ReadFirmwareHeader(file.data(), file.size(), header), 12 + c.modelSize + c.versionSize)
        << c.format;
    EXPECT_EQ(header.dwCrc, FirmwareFileChecksum(file.data(), file.size()));
    EXPECT_EQ(FieldText(header.szFormat), c.format);
    EXPECT_EQ(FieldText(header.szModel), c.model);
    EXPECT_EQ(FieldText(header.szVersion), c.version);
    // Bytes the layout does not supply are zero.
    for (std::size_t i = c.modelSize; i < sizeof header.szModel; ++i) {
      EXPECT_EQ(header.szModel[i], 0) << c.format << " model byte " << i;
    }
    for (std::size_t i = c.versionSize; i < sizeof header.szVersion; ++i) {
      EXPECT_EQ(header.szVersion[i], 0) << c.format << " version byte " << i;
    }
  }
}

// A return of 0 does not mean an untouched header: the fields are filled as far as the file goes.
// With 20 bytes, the checksum, the format and the first 8 model bytes are there; with 3, the
// checksum word is incomplete and reads as 0.
TEST(ReadFirmwareHeader, ShortFileIsReadOnlyAsFarAsItReaches) {
  const std::vector<uint8_t> full = MakeFile("", 32, "QD431C", 32, "10.05", 0);
  for (std::size_t length : {0u, 3u, 8u, 12u, 20u, 50u, 75u}) {
    // An exact-size copy lets AddressSanitizer catch a read past the end.
    const std::vector<uint8_t> file(full.begin(), full.begin() + static_cast<long>(length));
    FirmwareHeader header;
    EXPECT_EQ(ReadFirmwareHeader(file.data(), file.size(), header), 0) << length;
    const uint32_t fullCrc = FirmwareFileChecksum(full.data(), full.size());
    EXPECT_EQ(header.dwCrc, length >= 4 ? fullCrc : 0u) << length;
    // In the wide layout the header's bytes after the checksum word sit at
    // their file offsets.
    const auto* raw = reinterpret_cast<const uint8_t*>(&header);
    for (std::size_t i = 4; i < sizeof header; ++i) {
      EXPECT_EQ(raw[i], i < length ? full[i] : 0) << "length " << length << " byte " << i;
    }
  }
}

// Characters become (code - 48), shifted to their nibble, combined by OR and cut to 16 bits. So
// "12.3A" gives 0x1230 | 0x11 = 0x1231, where a sum would give 0x1241, and the V of "V1.05" gives
// 0x26 << 12, of which 0x6000 is kept.
TEST(FirmwareVersionFromText, WorkedValues) {
  const struct {
    std::string text;  // at most 32 bytes, zero-padded
    uint16_t expected;
  } cases[] = {
      // Short form: five positions, dots skipped, four nibbles.
      {"10.05", 0x1005},
      {"01.23", 0x0123},
      {"1005", 0x1005},
      {"12345", 0x1234},
      {"1.0.5", 0x1050},
      {"1.05", 0xFFD0},  // the zero byte after 5 is the fourth character
      {"V1.05", 0x6105},
      {"", 0xFFD0},
      {"12.3A", 0x1231},  // 'A' adds 0x11
      {"100\xC0", 0x1090},  // codes above 127 count unsigned: 0xC0 adds 0x90
      {"10.05.77", 0x1005},
      {"12345678901", 0x1234},  // eleven characters: still the short form
      // Twelve-character form: characters 9 to 12, the first eight ignored.
      {"abcdefgh1005", 0x1005},
      {"10.05...1005", 0x1005},
      {"V1.05   1005 and more", 0x1005},
      {"xxxxxxxx123A", 0x1231},
      {"........10.5", 0xFFE5},  // '.' counts here: (46 - 48) << 4 spills upward
  };
  for (const auto& c : cases) {
    char version[32] = {};
    std::memcpy(version, c.text.data(), c.text.size());
    EXPECT_EQ(FirmwareVersionFromText(version), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(FirmwareFileChecksum, AnyChangedByteIsNoticed) {
  const std::vector<uint8_t> good = MakeFile("0.2", 8, "QD431C", 8, "10.05", 12);
  ASSERT_TRUE(FirmwareFileChecksumValid(good.data(), good.size()));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(FirmwareFileChecksumValid(bad.data(), bad.size())) << "byte " << i;
  }
  // With no words to cover, the checksum is its start value 0xFFFFFFFF, which is what these four
  // bytes hold.
  const uint8_t tiny[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(FirmwareFileChecksumValid(tiny, 4));  // no words after the first
  EXPECT_FALSE(FirmwareFileChecksumValid(tiny, 3));
  EXPECT_FALSE(FirmwareFileChecksumValid(nullptr, 0));
}

// 1025 bytes need two blocks, so 2 * 19 = 38 packets. The largest payload that fits is 1724
// blocks, 32756 packets. At 3450 blocks the true count 65550 is cut to 14, so a fit test based on
// the 16-bit packet count would accept it.
TEST(FirmwareGeometry, BlocksRoundUpAndCountNineteenReportsEach) {
  const struct {
    uint32_t payload;
    uint32_t rounded;
    uint16_t packets;
    bool fits;
  } cases[] = {
      {0, 0, 0, true},
      {1, 1024, 19, true},
      {1024, 1024, 19, true},
      {1025, 2048, 38, true},
      {2040, 2048, 38, true},
      {2048, 2048, 38, true},
      {1724 * 1024, 1724 * 1024, 32756, true},
      {1724 * 1024 + 4, 1725 * 1024, 32775, false},
      {3449 * 1024, 3449 * 1024, 65531, false},
      {3450 * 1024, 3450 * 1024, static_cast<uint16_t>(3450 * 19), false},  // cut to 16 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockRoundedLength(c.payload), c.rounded) << c.payload;
    EXPECT_EQ(TotalPacketsFor(c.payload), c.packets) << c.payload;
    EXPECT_EQ(PayloadFitsTransfer(c.payload), c.fits) << c.payload;
  }
}

// The 2068-byte file shows the difference: its 2040 payload bytes take two blocks, 38 packets,
// while counting the 28 header bytes too would spill into a third block and give 57.
TEST(FirmwareGeometry, HeaderDoesNotCountTowardsTheBlocks) {
  const struct {
    std::size_t fileLength;
    uint32_t payload;
    uint16_t packets;
  } cases[] = {
      {28, 0, 0},
      {2068, 2040, 38},
      {28 + 1024, 1024, 19},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> file = MakeFile("0.2", 8, "QD431C", 8, "10.05", c.fileLength - 28);
    ASSERT_EQ(file.size(), c.fileLength);
    ASSERT_TRUE(FirmwareFileChecksumValid(file.data(), file.size()));
    const uint8_t headerSize = FirmwareHeaderSizeOfFile(file.data(), file.size());
    ASSERT_EQ(headerSize, 28);
    const auto payload = static_cast<uint32_t>(file.size() - headerSize);
    EXPECT_EQ(payload, c.payload);
    EXPECT_EQ(TotalPacketsFor(payload), c.packets) << c.fileLength;
  }
}

// A model in the table matches regardless of letter case and yields the table's own spelling. An
// unknown one falls back to model, tab, space and version, used for both shown and workModel, with
// no tag. The trailing space in "QD431C " is enough to miss its row.
TEST(LookUpFirmwareModel, TableRowsAndFallback) {
  const struct {
    std::string model;
    std::string version;
    std::string shown;
    std::string workModel;
    int tag;  // -1: none, the previous tag stays
  } cases[] = {
      {"QD431C", "10.05", "QD431LX-C VER:10.05", "QD431C", 'V'},
      {"QD431N", "10.05", "QD431LX-N VER:10.05", "QD431N", 'U'},
      {"QD270II", "1.2", "QD270LX-II\t1.2", "QD270II", 'W'},
      {"QD352P", "1.2", "QD352P\t1.2", "QD352P", 'W'},
      {"QD714C3", "1.2", "QD714LX-C III\t1.2", "QD714C3", 'W'},
      {"QD714N-II", "1.2", "QD714LX-N II\t1.2", "QD714N-II", 'W'},
      {"QD438C", "", "QD438C\t", "QD438C", 'W'},
      {"qd431c", "10.05", "QD431LX-C VER:10.05", "QD431C", 'V'},
      {"Qd714n-Ii", "v 2", "QD714LX-N II\tv 2", "QD714N-II", 'W'},
      {"QD431C ", "10.05", "QD431C \t 10.05", "QD431C \t 10.05", -1},
      {"qd999x", "1.0", "qd999x\t 1.0", "qd999x\t 1.0", -1},
      {"", "", "\t ", "\t ", -1},
  };
  for (const auto& c : cases) {
    const FirmwareModelDescription d = LookUpFirmwareModel(c.model, c.version);
    EXPECT_EQ(d.shown, c.shown) << "\"" << c.model << "\"";
    EXPECT_EQ(d.workModel, c.workModel) << "\"" << c.model << "\"";
    if (c.tag < 0) {
      EXPECT_FALSE(d.tag.has_value()) << "\"" << c.model << "\"";
    } else {
      EXPECT_EQ(d.tag, std::optional<uint8_t>(static_cast<uint8_t>(c.tag))) << "\"" << c.model << "\"";
    }
  }
}

TEST(LookUpFirmwareModel, FullFieldsDoNotRunIntoEachOther) {
  // Neither field holds a terminating zero, so a read without a length limit would run from the
  // model into the version text.
  FirmwareHeader header{};
  std::memset(header.szModel, 'm', sizeof header.szModel);
  std::memset(header.szVersion, 'v', sizeof header.szVersion);
  const FirmwareModelDescription d = LookUpFirmwareModel(header);
  EXPECT_EQ(d.shown, std::string(32, 'm') + "\t " + std::string(32, 'v'));
}

// Both names go through the same steps: upper-case a to z, remove DFU in one pass, then remove
// spaces. The order shows in "XDF U": its space splits DFU, so the removal misses it and "XDFU" is
// left; with the spaces removed first, "X" would be left.
TEST(ModelMatchesProduct, NormalisedComparison) {
  const struct {
    std::string model;
    std::string product;
    bool matches;
  } cases[] = {
      {"qd431c", "QD431C DFU", true},
      {"QD431C", "QD431C", true},
      {"QD431C-DFU", "QD431C", false},  // leaves "QD431C-"
      {"QD431C-DFU", "QD431C-", true},
      {"QD 431 C", "qd431cdfu", true},
      {"XDDFUFU", "XDF U", true},  // one pass leaves "XDFU"; spaces go after
      {"XDDFUFU", "X", false},
      {"QD431C\t", "QD431C", false},  // only the space is removed
      {"QD431C", "QD431D", false},
      {"\xE9", "\xC9", false},  // only a to z are upper-cased
      {"", "DFU", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelMatchesProduct(c.model, c.product), c.matches)
        << "\"" << c.model << "\" vs \"" << c.product << "\"";
  }
}

}  // namespace
