// The firmware image file as an update loads it: the load with its checks in
// their fixed order, and what the file says about its model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "update/FirmwareImage.h"
#include "update/LensUpdate.h"
#include "update/TextRules.h"

using afx::CString;
using afx::FormatText;

namespace {

bool ReadExactly(std::ifstream& in, std::uint8_t* into, std::uint64_t count) {
  if (count == 0) return true;
  in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
  return in.gcount() == static_cast<std::streamsize>(count);
}

std::string TooShortText(std::uint64_t length, const std::uint8_t* prefix) {
  if (length < kFirmwareMinLength) {
    return FormatText("Cannot load the firmware: the file holds only %llu bytes, too few for a firmware header.",
                      static_cast<unsigned long long>(length));
  }
  const unsigned headerSize = FirmwareLayoutFromFormat(reinterpret_cast<const char*>(prefix + kFirmwareFormatOffset),
                                                       kFirmwareFormatSize)
                                  .headerSize;
  return FormatText("Cannot load the firmware: the file holds only %llu bytes, too few for its %u-byte header.",
                    static_cast<unsigned long long>(length), headerSize);
}

std::string TooLargeText(std::uint64_t payloadLength) {
  const std::uint64_t blocks = payloadLength / kBlockSize + (payloadLength % kBlockSize != 0 ? 1 : 0);
  return FormatText(
      "Cannot load the firmware: its payload of %llu bytes needs %llu blocks of %u bytes, but one update can "
      "send at most %u blocks (%u bytes).",
      static_cast<unsigned long long>(payloadLength), static_cast<unsigned long long>(blocks),
      static_cast<unsigned>(kBlockSize), static_cast<unsigned>(kMaxBlocks),
      static_cast<unsigned>(kMaxBlocks * kBlockSize));
}

// The window shows nothing for a file it cannot read; a program is told why.
std::string UnreadableFileText(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  std::string why = "it cannot be opened for reading";
  if (error == std::errc::too_many_symbolic_link_levels) {
    why = "its path runs in a loop of symbolic links";
  } else if (error == std::errc::filename_too_long) {
    why = "its path, or a name in it, is too long";
  } else if (error == std::errc::permission_denied) {
    why = "a folder on its path may not be searched (permission denied)";
  } else if (error == std::errc::not_a_directory) {
    why = "a name on its path is a file, not a folder";
  } else if (!std::filesystem::exists(status)) {
    why = "there is no such file";
  } else if (!std::filesystem::is_regular_file(status)) {
    why = "it is not a regular file";
  } else if (const std::string real = std::filesystem::weakly_canonical(path, error).generic_string();
             real.starts_with("/proc/") || real.starts_with("/sys/")) {
    // The kernel makes these up as they are read: their length says nothing.
    why = "it is a file the kernel makes up as it is read (/proc or /sys), not a firmware image";
  } else if (std::ifstream probe(path, std::ios::binary); probe) {
    why = "it could not be read whole (it changed while it was read)";
  }
  return "Cannot read the firmware file \"" + path + "\": " + why + ".";
}

}  // namespace

std::string RefusedFileMessage(const std::string& text, const std::string& why) {
  return why.empty() ? text : text + "\n" + why;
}

void CLensUpdate::SetFirmwarePath(CString path) {
  m_strFirmwarePath = std::move(path);
  LoadFirmware();
}

void CLensUpdate::RefuseFile(FirmwareCheck check, const std::string& text, const std::string& why) {
  // The window says nothing of a file it cannot read: it has no words for it.
  if (!text.empty()) m_view.ShowMessage(RefusedFileMessage(text, why));
  m_view.OnFileRefused(check, text, why);
}

void CLensUpdate::LoadFirmware() {
  m_bFirmwareValid = false;
  const auto UnreadableText = [this] { return UnreadableFileText(m_strFirmwarePath.str()); };
  {
    // The transfer reads it under the lock.
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_pPayload.reset();
  }

  // Only a regular file can be opened: a folder cannot be read, and a pipe or
  // a device could block the window or never end.
  const std::filesystem::path path(m_strFirmwarePath.str());
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return RefuseFile(FirmwareCheck::kUnreadable, "", UnreadableText());
  std::ifstream in(path, std::ios::binary);
  if (!in) return RefuseFile(FirmwareCheck::kUnreadable, "", UnreadableText());

  // The length comes first and every size check runs on it, so a file far
  // too large for the lens is refused without being read into memory.
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end < 0 || !in) return RefuseFile(FirmwareCheck::kUnreadable, "", UnreadableText());
  const auto length = static_cast<std::uint64_t>(end);

  if (length % 4 != 0) {
    return RefuseFile(FirmwareCheck::kLength, "unsupport file-3.",
                      FormatText("The file's length of %llu bytes is not a whole number of 4-byte words.",
                                 static_cast<unsigned long long>(length)));
  }

  std::uint8_t prefix[sizeof(FirmwareHeader)] = {};
  const std::uint64_t prefixLength = std::min<std::uint64_t>(length, sizeof prefix);
  if (!ReadExactly(in, prefix, prefixLength)) return RefuseFile(FirmwareCheck::kUnreadable, "", UnreadableText());
  const std::uint8_t headerSize = FirmwareHeaderSizeOfFile(prefix, static_cast<std::size_t>(prefixLength));
  if (headerSize == 0) {
    return RefuseFile(FirmwareCheck::kHeader, TooShortText(length, prefix), "");
  }
  const std::uint64_t payloadLength = length - headerSize;
  if (payloadLength > std::numeric_limits<std::uint32_t>::max() ||
      !PayloadFitsTransfer(static_cast<std::uint32_t>(payloadLength))) {
    return RefuseFile(FirmwareCheck::kTooLarge, TooLargeText(payloadLength), "");
  }

  // From here the file is at most a few megabytes.
  const auto fileLength = static_cast<std::uint32_t>(length);
  std::vector<std::uint8_t> file(fileLength);
  std::copy_n(prefix, prefixLength, file.begin());
  // A file that shrank since its length was taken reads as one that cannot be opened.
  if (!ReadExactly(in, file.data() + prefixLength, fileLength - prefixLength)) {
    return RefuseFile(FirmwareCheck::kUnreadable, "", UnreadableText());
  }
  in.close();

  ParseFirmwareHeader(file.data(), fileLength);

  const std::uint32_t payloadSize = fileLength - m_nHeaderSize;
  auto payload = std::make_unique_for_overwrite<std::uint8_t[]>(payloadSize);
  std::memcpy(payload.get(), file.data() + m_nHeaderSize, payloadSize);
  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_nPayloadLength = payloadSize;
    m_pPayload = std::move(payload);
  }

  m_dwComputedChecksum = FirmwareFileChecksum(file.data(), fileLength);
  if (m_dwComputedChecksum != m_header.dwCrc) {
    return RefuseFile(FirmwareCheck::kChecksum, "unsupport file-4.",
                      "The checksum does not match: the file says " + Hex(m_header.dwCrc, 8) + ", its words give " +
                          Hex(m_dwComputedChecksum, 8) + ".");
  }

  DescribeFirmwareModel();

  m_bFirmwareValid = true;
  // Without a lens the model is compared by the load that Start makes.
  if (m_device.m_bConnected) {
    m_bFirmwareValid = FirmwareMatchesDevice();
    if (!m_bFirmwareValid) {
      // No box: Start stays disabled, and the status line says why.
      const std::string why = "The firmware is for model \"" + FieldText(m_header.szModel) +
                              "\", the connected lens is \"" + m_device.m_strProduct.str() + "\".";
      m_view.ShowStatus(why);
      m_view.OnFileRefused(FirmwareCheck::kModel, "", why);
    }
  }

  {
    std::lock_guard<std::mutex> lock(m_transferLock);
    m_wTotalPackets = TotalPacketsFor(m_nPayloadLength);
  }
  m_view.ShowFirmwarePath(m_strFirmwarePath.str());
  m_bRefreshButtons = true;
}

void CLensUpdate::ParseFirmwareHeader(const std::uint8_t* file, std::uint32_t length) {
  m_nHeaderSize = ReadFirmwareHeader(file, length, m_header);
  m_wFirmwareVersion = FirmwareVersionFromText(m_header.szVersion);
}

void CLensUpdate::DescribeFirmwareModel() {
  const FirmwareModelDescription model = LookUpFirmwareModel(m_header);
  m_strFirmwareModel = model.workModel;
  m_view.ShowFirmwareInfo(model.shown);
  // An unknown model keeps the tag of the last recognised one.
  if (model.tag) m_nModelTag = *model.tag;
}

bool CLensUpdate::FirmwareMatchesDevice() {
  return ModelMatchesProduct(FieldText(m_header.szModel), m_device.m_strProduct.str());
}
