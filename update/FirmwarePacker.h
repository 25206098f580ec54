#pragma once
// Builds firmware image files the loader accepts: for test fixtures, and for
// the command-line packer.
#include <cstdint>
#include <string>
#include <vector>

// Packs a payload behind a header whose layout the format text selects, the
// same way the loader reads it ("0.2": 28 bytes, "0.3": 52, anything else:
// 76), then seals the image with the checksum of every word after the first.
// Texts are zero-padded to their fields and may fill them whole.
//
// Throws std::invalid_argument, naming the values, when a text is longer than
// its field or holds a zero byte, when the payload length is not a multiple
// of 4 (the whole image must be, and every header is), or when the payload
// needs more blocks than one transfer can address (kMaxBlocks).
std::vector<uint8_t> PackFirmwareImage(const std::string& formatVersion, const std::string& model,
                                       const std::string& version,
                                       const std::vector<uint8_t>& payload);
