// Fuzzes the firmware file: the pure rules of update/FirmwareImage.h on any
// bytes, and the load of the update core (CLensUpdate::LoadFirmware) on the
// same bytes written to a file. The input is one control byte, then the file:
//   bit 0  seal: the first word is set to the file's checksum, so that the
//          load gets past the checksum to the model;
//   bit 1  a lens is connected (QD431C DFU), so the load compares the model;
//   bit 2  the file is stretched with zero bytes to just past the largest
//          payload one update can send (a sparse file: cheap to make).
// The rules must keep their promises to each other, and the load must
// refuse the file for the first rule it breaks, or accept it with exactly
// its payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "update/FirmwareImage.h"
#include "update/LensUpdate.h"
#include "update/ReportFrame.h"
#include "update/TextRules.h"

namespace {

constexpr std::uint8_t kSeal = 1;
constexpr std::uint8_t kLensConnected = 2;
constexpr std::uint8_t kPastTheLimit = 4;
constexpr const char* kLensProduct = "QD431C DFU";

std::uint32_t WordAt(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// A field of the header holds the file's bytes from `offset` for `size`
// bytes, as far as the file goes, and zeros after.
bool FieldHolds(const char* field, std::size_t fieldSize, const std::uint8_t* file, std::size_t length,
                std::size_t offset, std::size_t size) {
  for (std::size_t i = 0; i < fieldSize; ++i) {
    const std::uint8_t expected = (i < size && offset + i < length) ? file[offset + i] : 0;
    if (static_cast<std::uint8_t>(field[i]) != expected) return false;
  }
  return true;
}

void CheckRules(const std::uint8_t* file, std::size_t length) {
  const std::uint8_t headerSize = FirmwareHeaderSizeOfFile(file, length);
  FirmwareHeader header;
  std::memset(&header, 0xA5, sizeof header);  // all of it must be written
  FUZZ_CHECK(ReadFirmwareHeader(file, length, header) == headerSize, "the two header sizes differ");

  const FirmwareLayout layout =
      length >= kFirmwareMinLength
          ? FirmwareLayoutFromFormat(reinterpret_cast<const char*>(file + kFirmwareFormatOffset), kFirmwareFormatSize)
          : FirmwareLayoutFromFormat(header.szFormat);
  FUZZ_CHECK(layout.headerSize == kFirmwareModelOffset + layout.modelSize + layout.versionSize &&
                 layout.modelSize <= sizeof header.szModel && layout.versionSize <= sizeof header.szVersion,
             "layout %u + %u gives %u", layout.modelSize, layout.versionSize, layout.headerSize);
  if (length < kFirmwareMinLength || length < layout.headerSize) {
    FUZZ_CHECK(headerSize == 0, "a %zu-byte file got a %u-byte header", length, headerSize);
  } else {
    FUZZ_CHECK(headerSize == layout.headerSize, "header %u, layout %u", headerSize, layout.headerSize);
  }
  FUZZ_CHECK(header.dwCrc == (length >= 4 ? WordAt(file) : header.dwCrc), "checksum word");
  FUZZ_CHECK(FieldHolds(header.szFormat, sizeof header.szFormat, file, length, kFirmwareFormatOffset,
                        kFirmwareFormatSize),
             "format field");
  FUZZ_CHECK(FieldHolds(header.szModel, sizeof header.szModel, file, length, kFirmwareModelOffset, layout.modelSize),
             "model field");
  FUZZ_CHECK(FieldHolds(header.szVersion, sizeof header.szVersion, file, length,
                        kFirmwareModelOffset + layout.modelSize, layout.versionSize),
             "version field");
  (void)FirmwareVersionFromText(header.szVersion);

  const std::uint32_t checksum = FirmwareFileChecksum(file, length);
  if (length < 8) {
    FUZZ_CHECK(checksum == 0xFFFFFFFFu, "checksum 0x%08X of a %zu-byte file", checksum, length);
  } else {
    FUZZ_CHECK(checksum == ComputeWordCrc(file + 4, static_cast<std::uint32_t>((length - 4) / 4)), "checksum");
  }
  FUZZ_CHECK(FirmwareFileChecksumValid(file, length) == (length >= 4 && checksum == WordAt(file)), "checksum valid");

  const std::string model = FieldText(header.szModel);
  const std::string version = FieldText(header.szVersion);
  const FirmwareModelDescription description = LookUpFirmwareModel(header);
  FUZZ_CHECK(!description.tag || description.workModel == UpperCased(model), "a known model's work name");
  FUZZ_CHECK(ModelMatchesProduct(model, model), "a model does not match itself");
  FUZZ_CHECK(ModelMatchesProduct(model, version) == ModelMatchesProduct(version, model), "matching is not symmetric");

  if (headerSize != 0) {
    const auto payload = static_cast<std::uint32_t>(length - headerSize);
    const std::uint32_t rounded = BlockRoundedLength(payload);
    const std::uint32_t blocks = BlockCountFor(payload);
    FUZZ_CHECK(rounded % kBlockSize == 0 && rounded >= payload && rounded - payload < kBlockSize &&
                   rounded == blocks * std::uint32_t{kBlockSize},
               "%u bytes round to %u in %u blocks", payload, rounded, blocks);
    FUZZ_CHECK(PayloadFitsTransfer(payload) == (blocks <= kMaxBlocks), "fits");
    FUZZ_CHECK(!PayloadFitsTransfer(payload) || TotalPacketsFor(payload) == blocks * kPacketsPerBlock,
               "%u blocks, %u packets", blocks, TotalPacketsFor(payload));
  }
}

class Recorder : public CLensUpdateView {
 public:
  void ShowDeviceLine(const std::string&) override {}
  void ShowFirmwareInfo(const std::string&) override {}
  void ShowFirmwarePath(const std::string&) override {}
  void ShowStatus(const std::string&) override {}
  void ShowProgress(int) override {}
  void ShowMessage(const std::string&) override { ++messages; }
  void Pause(unsigned) override {}
  void OnFileRefused(FirmwareCheck check, const std::string&, const std::string&) override {
    refusals.push_back(check);
  }

  void Clear() {
    messages = 0;
    refusals.clear();
  }
  int messages = 0;
  std::vector<FirmwareCheck> refusals;
};

// An update with or without a lens; made once, loaded again for every input.
struct Loader {
  explicit Loader(bool withLens) {
    update.ConfigureDeviceLink();
    if (withLens) {
      bus.Plug(lens);
      update.ConnectionPoll();  // on a bus whose clock stands still the workers find nothing to do
      FUZZ_CHECK(update.Connected(), "the lens was not opened");
      FUZZ_CHECK(update.Device().m_strProduct.str() == kLensProduct, "the lens calls itself %s",
                 update.Device().m_strProduct.str().c_str());
    }
  }
  sim::SimBus bus{sim::SimBus::Options{true}};
  hid::SimHidSystem hidSystem{bus};
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  Recorder view;
  CLensUpdate update{hidSystem, view};
};

// What the load must make of the file, from the rules alone, in its order.
std::optional<FirmwareCheck> ExpectedRefusal(const std::vector<std::uint8_t>& prefix, std::uint64_t length,
                                             const std::vector<std::uint8_t>& file, bool withLens) {
  if (length % 4 != 0) return FirmwareCheck::kLength;
  const std::uint8_t headerSize = FirmwareHeaderSizeOfFile(prefix.data(), prefix.size());
  if (headerSize == 0) return FirmwareCheck::kHeader;
  const std::uint64_t payload = length - headerSize;
  if (payload > 0xFFFFFFFFu || !PayloadFitsTransfer(static_cast<std::uint32_t>(payload))) {
    return FirmwareCheck::kTooLarge;
  }
  if (!FirmwareFileChecksumValid(file.data(), file.size())) return FirmwareCheck::kChecksum;
  FirmwareHeader header;
  ReadFirmwareHeader(file.data(), file.size(), header);
  if (withLens && !ModelMatchesProduct(FieldText(header.szModel), kLensProduct)) return FirmwareCheck::kModel;
  return std::nullopt;
}

void CheckLoad(std::uint8_t control, std::vector<std::uint8_t> file) {
  const bool withLens = (control & kLensConnected) != 0;
  if ((control & kSeal) && file.size() >= 4) {
    const std::uint32_t checksum = FirmwareFileChecksum(file.data(), file.size());
    for (int i = 0; i < 4; ++i) file[i] = static_cast<std::uint8_t>(checksum >> (8 * i));
  }
  const std::filesystem::path& path = fuzz::ScratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::uint64_t length = file.size();
  if (control & kPastTheLimit) {
    length = std::max<std::uint64_t>(length, sizeof(FirmwareHeader) + std::uint64_t{kMaxBlocks} * kBlockSize + 4);
    length += (4 - length % 4) % 4;
    std::error_code error;
    std::filesystem::resize_file(path, length, error);
    FUZZ_CHECK(!error, "cannot stretch the scratch file: %s", error.message().c_str());
  }

  static Loader without(false), with(true);
  Loader& loader = withLens ? with : without;
  loader.view.Clear();
  loader.update.SetFirmwarePath(path.string());
  CLensUpdate& update = loader.update;

  // The bytes the load reads first: the file's, then the stretch's zeros.
  std::vector<std::uint8_t> prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                   file.size(), sizeof(FirmwareHeader))));
  prefix.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof(FirmwareHeader))), 0);
  const std::optional<FirmwareCheck> refusal = ExpectedRefusal(prefix, length, file, withLens);
  const std::vector<FirmwareCheck>& refusals = loader.view.refusals;
  if (refusal) {
    FUZZ_CHECK(!update.FirmwareValid(), "accepted a file the rules refuse (check %d)", static_cast<int>(*refusal));
    FUZZ_CHECK(refusals.size() == 1 && refusals.front() == *refusal, "refused %zu times, first by check %d, not %d",
               refusals.size(), refusals.empty() ? -1 : static_cast<int>(refusals.front()),
               static_cast<int>(*refusal));
    // The person is told about the file itself; a lens of another model only
    // keeps Start disabled.
    FUZZ_CHECK(loader.view.messages == (*refusal == FirmwareCheck::kModel ? 0 : 1), "%d messages for check %d",
               loader.view.messages, static_cast<int>(*refusal));
  } else {
    FUZZ_CHECK(update.FirmwareValid() && refusals.empty(), "refused a file the rules accept (check %d)",
               refusals.empty() ? -1 : static_cast<int>(refusals.front()));
  }
  // Past the checksum check the load has taken the payload.
  if (!refusal || *refusal == FirmwareCheck::kChecksum || *refusal == FirmwareCheck::kModel) {
    const std::uint8_t headerSize = FirmwareHeaderSizeOfFile(file.data(), file.size());
    FUZZ_CHECK(update.HeaderSize() == headerSize, "header %u, not %u", update.HeaderSize(), headerSize);
    FUZZ_CHECK(update.PayloadLength() == file.size() - headerSize, "payload of %u bytes, not %zu",
               update.PayloadLength(), file.size() - headerSize);
    FUZZ_CHECK(update.PayloadLength() == 0 ||
                   std::memcmp(update.Payload(), file.data() + headerSize, update.PayloadLength()) == 0,
               "the payload differs from the file's");
    FUZZ_CHECK(update.ComputedFileChecksum() == FirmwareFileChecksum(file.data(), file.size()), "computed checksum");
  }
  if (!refusal || *refusal == FirmwareCheck::kModel) {
    FUZZ_CHECK(update.TotalPackets() == TotalPacketsFor(update.PayloadLength()), "%u data reports",
               static_cast<unsigned>(update.TotalPackets()));
    FUZZ_CHECK(update.FirmwareVersion() == FirmwareVersionFromText(update.Header().szVersion), "version number");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CheckRules(data + 1, size - 1);
  CheckLoad(data[0], std::vector<std::uint8_t>(data + 1, data + size));
  return 0;
}
