/*
 * Checks that packed firmware images are what the loading code expects: one image is compared byte
 * by byte, others are read back through the functions of FirmwareImage.h, and bad input must be
 * refused. The read-back relies on the loader's own idea of the layout, so the byte-by-byte test
 * is the one that pins the field offsets independently.
 */
#include "update/FirmwarePacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "update/FirmwareImage.h"
#include "update/TextRules.h"

namespace {

std::vector<uint8_t> Payload(std::size_t size) {
  std::vector<uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  return payload;
}

TEST(PackFirmwareImage, SmallImageByteForByte) {
  const std::vector<uint8_t> image = PackFirmwareImage("0.3", "QD431C", "10.05", {1, 2, 3, 4});
  std::vector<uint8_t> expected(56, 0);
  const std::string texts[] = {"0.3", "QD431C", "10.05"};
  // Offsets for format 0.3: the format follows the 4-byte checksum, the model starts at 12, and
  // its 32 bytes put the version at 44 and the payload at 52.
  const std::size_t offsets[] = {4, 12, 44};
  for (int i = 0; i < 3; ++i) {
    std::copy(texts[i].begin(), texts[i].end(), expected.begin() + static_cast<long>(offsets[i]));
  }
  expected[52] = 1;
  expected[53] = 2;
  expected[54] = 3;
  expected[55] = 4;
  // The first word is still zero here and is not part of the checksum, so it can be filled in
  // afterwards.
  const uint32_t crc = FirmwareFileChecksum(expected.data(), expected.size());
  for (int i = 0; i < 4; ++i) {
    expected[static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  }
  EXPECT_EQ(image, expected);
}

// Packets follow from the payload alone: 1028 bytes take two blocks, so 38. The texts that fill
// their fields leave no zero byte at the end, so reading them back tests the field limits too.
TEST(PackFirmwareImage, RoundTripsThroughTheLoaderRules) {
  const struct {
    std::string format;
    std::string model;
    std::string version;
    std::size_t payloadSize;
    uint8_t headerSize;
    uint16_t versionNumber;
    uint16_t packets;
  } cases[] = {
      {"0.2", "QD431C", "10.05", 2040, 28, 0x1005, 38},
      {"0.2", "QD714C3X", "1.0.5abc", 0, 28, 0x1050, 0},  // texts fill 8-byte fields
      {"0.3", "QD714N-II", "01.23", 1024, 52, 0x0123, 19},
      {"0.3", std::string(32, 'M'), "12345678", 4, 52, 0x1234, 19},
      {"0.4", "QD438C", "........1005", 1028, 76, 0x1005, 38},
      {"", "qd431n", "V1.05", 8, 76, 0x6105, 19},
      {"0.2.0.3.", std::string(32, 'm'), std::string(32, 'v'), 4, 76, 0x6666, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\" model \"" + c.model + "\"");
    const std::vector<uint8_t> payload = Payload(c.payloadSize);
    const std::vector<uint8_t> image = PackFirmwareImage(c.format, c.model, c.version, payload);

    ASSERT_EQ(image.size(), c.headerSize + c.payloadSize);
    EXPECT_EQ(image.size() % 4, 0u);
    ASSERT_EQ(FirmwareHeaderSizeOfFile(image.data(), image.size()), c.headerSize);
    EXPECT_TRUE(FirmwareFileChecksumValid(image.data(), image.size()));

    FirmwareHeader header;
    ASSERT_EQ(ReadFirmwareHeader(image.data(), image.size(), header), c.headerSize);
    EXPECT_EQ(FieldText(header.szFormat), c.format);
    EXPECT_EQ(FieldText(header.szModel), c.model);
    EXPECT_EQ(FieldText(header.szVersion), c.version);
    EXPECT_EQ(FirmwareVersionFromText(header.szVersion), c.versionNumber);
    EXPECT_EQ(TotalPacketsFor(static_cast<uint32_t>(payload.size())), c.packets);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + c.headerSize));
  }
}

// A text that overflows its field or holds a zero byte could not be read back whole, so packing
// throws. The limit depends on the format: a version of nine characters is too long for 0.3, while
// the round trip above packs twelve under 0.4.
TEST(PackFirmwareImage, RefusesWhatTheLoaderWouldReadDifferently) {
  const struct {
    std::string format;
    std::string model;
    std::string version;
    std::size_t payloadSize;
    std::string inMessage;
  } cases[] = {
      {"0.2", "QD431C-X9", "1.0", 4, "model text \"QD431C-X9\" too long for format \"0.2\", got 9 bytes but the field holds 8"},
      {"0.3", "QD431C", "10.05.001", 4, "version text \"10.05.001\" too long for format \"0.3\", got 9"},
      {"", std::string(33, 'M'), "1.0", 4, "got 33 bytes but the field holds 32"},
      {"0.0.0.0.2", "QD431C", "1.0", 4, "format version \"0.0.0.0.2\" too long, got 9 bytes but the field holds 8"},
      {"0.2", std::string("QD\0X", 4), "1.0", 4, "model text holds a zero byte at offset 2"},
      {"0.3", "QD431C", "10.05", 6, "payload size 0x6 is not a multiple of 4"},
      {"0.3", "QD431C", "10.05", 1724 * 1024 + 4, "payload size 0x1af004 needs more than 1724 blocks"},
  };
  for (const auto& c : cases) {
    try {
      PackFirmwareImage(c.format, c.model, c.version, Payload(c.payloadSize));
      // Reached when nothing was thrown; without it, an accepted bad input would pass silently.
      ADD_FAILURE() << "packed \"" << c.model << "\" \"" << c.version << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos) << e.what();
    }
  }
  // The largest payload one transfer can send is still packed.
  EXPECT_EQ(PackFirmwareImage("0.3", "QD431C", "10.05", Payload(1724 * 1024)).size(), 52u + 1724 * 1024);
}

}  // namespace
