/*
 * Checks the report format: the word checksum, sealing a 64-byte body, moving it to and from
 * 65-byte reports that start with an id, and reading and writing its number fields. The checksum
 * is held against fixed values and against ReferenceCrc(), and the frame tests build on it: a body
 * is filled, sealed, then copied out or damaged.
 */
#include "update/ReportFrame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Textbook CRC-32/MPEG-2, byte-wise and MSB first, over the data with the
// bytes of every word reversed: a second, differently built route to the
// same value.
uint32_t ReferenceCrc(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t w = 0; w + 4 <= data.size(); w += 4) {
    // Takes the word's last byte first: 'a', 'b', 'c', 'd' is fed in as d, c, b, a. This is the
    // order of a little-endian word read from its highest byte down.
    for (int b = 3; b >= 0; --b) {
      crc ^= static_cast<uint32_t>(data[w + static_cast<std::size_t>(b)]) << 24;
      for (int i = 0; i < 8; ++i) {
        crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      }
    }
  }
  return crc;
}

TEST(ComputeWordCrc, KnownValues) {
  const struct {
    std::vector<uint8_t> bytes;
    uint32_t expected;
  } cases[] = {
      {{}, 0xFFFFFFFFu},
      {{0, 0, 0, 0}, 0xC704DD7Bu},
      {{'a', 'b', 'c', 'd'}, 0xA62F1C36u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeWordCrc(c.bytes.data(), static_cast<uint32_t>(c.bytes.size() / 4)), c.expected)
        << c.bytes.size() << " bytes";
  }
}

TEST(ComputeWordCrc, MatchesByteReversedMpeg2AtAnyAlignment) {
  std::mt19937 rng(7);
  for (std::size_t words : {1u, 2u, 15u, 257u}) {
    // One spare byte, so that the words can start at offset 1 and still fit.
    std::vector<uint8_t> buffer(words * 4 + 1);
    for (auto& b : buffer) {
      b = static_cast<uint8_t>(rng());
    }
    // Offset 1 makes the words unaligned.
    const std::vector<uint8_t> data(buffer.begin() + 1, buffer.end());
    EXPECT_EQ(ComputeWordCrc(buffer.data() + 1, static_cast<uint32_t>(words)), ReferenceCrc(data))
        << words << " words";
  }
}

TEST(ReportFrame, GetInfoOutputReportIsExact) {
  ReportBody body;
  // The 0xEE fills here and below show that Clear() zeroes the body and that the output copy
  // writes the whole report, including the id byte 0.
  body.bytes.fill(0xEE);
  body.Clear();
  body[0] = CMD_GET_INFO;
  SealReport(body);

  std::array<uint8_t, kReportSize> report{};
  report.fill(0xEE);
  ASSERT_TRUE(ReportBodyToOutput(body, report.data(), report.size()));

  std::array<uint8_t, kReportSize> expected{};
  // Body bytes sit one place later in the report: the command moves from 0 to 1 and the checksum
  // from 60 to 61, lowest byte first.
  expected[1] = 0x05;
  expected[61] = 0xDD;
  expected[62] = 0xE4;
  expected[63] = 0x3C;
  expected[64] = 0x7C;
  EXPECT_EQ(report, expected);
  EXPECT_EQ(body.U32(kReportChecksumOffset), 0x7C3CE4DDu);
}

TEST(ReportFrame, AnyFlippedBitBreaksTheChecksum) {
  ReportBody sealed;
  for (std::size_t i = 0; i < kReportBodySize; ++i) {
    sealed[i] = static_cast<uint8_t>(i * 37 + 1);
  }
  SealReport(sealed);
  ASSERT_TRUE(ReportChecksumValid(sealed));
  // Runs over all 512 bits, so the checksum's own four bytes are damaged too.
  for (std::size_t bit = 0; bit < kReportBodySize * 8; ++bit) {
    ReportBody damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ReportChecksumValid(damaged)) << "bit " << bit;
  }
}

TEST(ReportFrame, InputReportIdIsIgnoredAndShortReportsRefused) {
  ReportBody sent;
  sent[0] = CMD_GET_INFO;
  sent.SetU16(2, 0x1005);
  SealReport(sent);

  std::array<uint8_t, kReportSize> input{};
  ASSERT_TRUE(ReportBodyToOutput(sent, input.data(), input.size()));
  input[0] = 0xA7;

  ReportBody received;
  ASSERT_TRUE(ReportBodyFromInput(input.data(), input.size(), received));
  EXPECT_EQ(received.bytes, sent.bytes);
  EXPECT_TRUE(ReportChecksumValid(received));

  ReportBody untouched;
  untouched.bytes.fill(0x11);
  EXPECT_FALSE(ReportBodyFromInput(input.data(), kReportSize - 1, untouched));
  EXPECT_FALSE(ReportBodyFromInput(nullptr, kReportSize, untouched));
  EXPECT_EQ(untouched.bytes[0], 0x11);
  EXPECT_EQ(untouched.bytes[63], 0x11);

  std::array<uint8_t, kReportSize> small{};
  // 64 bytes would hold the body but not the id in front of it, so the copy is refused.
  EXPECT_FALSE(ReportBodyToOutput(sent, small.data(), kReportBodySize));
  EXPECT_EQ(small[0], 0);
}

TEST(ReportBody, FieldsAreLittleEndian) {
  ReportBody body;
  body.SetU16(2, 0x1005);
  body.SetU32(4, 0x00000006u);
  body.SetU32(8, 0xA1B2C3D4u);
  body.SetU16(62, 0xBEEF);  // the last place a u16 fits

  EXPECT_EQ(body[2], 0x05);
  EXPECT_EQ(body[3], 0x10);
  EXPECT_EQ(body[4], 0x06);
  EXPECT_EQ(body[5], 0x00);
  EXPECT_EQ(body[8], 0xD4);
  EXPECT_EQ(body[11], 0xA1);
  EXPECT_EQ(body[62], 0xEF);
  EXPECT_EQ(body[63], 0xBE);
  EXPECT_EQ(body.U16(2), 0x1005);
  EXPECT_EQ(body.U32(8), 0xA1B2C3D4u);
  // Byte 3 (0x10) is the low half and byte 4 (0x06) the high half.
  EXPECT_EQ(body.U16(3), 0x0610);  // straddles two fields
  EXPECT_EQ(body.U32(60), 0xBEEF0000u);
}

TEST(ReportBody, FieldsPastTheEndReadZeroAndAreNotWritten) {
  ReportBody body;
  body.bytes.fill(0x5A);
  const ReportBody before = body;
  body.SetU16(63, 0x1234);
  body.SetU32(61, 0x12345678u);
  // An offset near SIZE_MAX wraps when the field size is added: SIZE_MAX + 4 is 3, which would
  // pass a simple end check. At 63 a u16 still has one byte inside the body, and not even that one
  // is written.
  body.SetU32(SIZE_MAX, 0x12345678u);
  EXPECT_EQ(body.bytes, before.bytes);
  EXPECT_EQ(body.U16(63), 0);
  EXPECT_EQ(body.U32(61), 0u);
  EXPECT_EQ(body.U32(SIZE_MAX - 1), 0u);
}

}  // namespace
