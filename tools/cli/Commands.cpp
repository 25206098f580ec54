#include "tools/cli/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <vector>

#include "res/resource.h"
#include "tools/cli/Output.h"
#include "tools/cli/Reporter.h"
#include "tools/cli/WindowJob.h"
#include "update/FirmwareImage.h"
#include "update/TextRules.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Dlg = CUpdateViaCustomHidDlg;

// The ids the window's connection poll looks for.
constexpr std::uint16_t kLensVendorId = 0x0250;
constexpr std::uint16_t kLensProductId = 0x0251;

// Three passes of the connection poll (a lens that is there opens on the
// first), counted in the window's time, which a loaded machine slows down.
constexpr std::uint64_t kOpenPollMs = 350;
constexpr auto kOpenTimeLimit = 5s;
// A lens that is there opens before this; only a longer wait is worth a message.
constexpr auto kQuietWait = 350ms;
// The window sets no limit on the identity answer; a lens gives it at once.
constexpr auto kIdentityTime = 5s;
// The button refresh follows within one poll period.
constexpr auto kStartEnabledTime = 3s;
// The window waits for the verdict without end; the tool does not.
constexpr auto kVerdictTime = 10s;
// Timer 1 brings the bar up to date within 50 ms.
constexpr auto kDisplayTime = 500ms;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Lets the connection poll run three times; true when it opened a lens.
bool OpenLens(WindowJob& job) {
  const std::uint64_t until = job.Layer().NowMs() + kOpenPollMs;
  return job.RunUntil([&] { return job.Connected() || job.Layer().NowMs() >= until; }, kOpenTimeLimit) &&
         job.Connected();
}

// The HID interfaces with the lens's ids, in the system's order.
std::vector<std::string> LensPaths(hid::HidSystem& hs, hid::Result& listing) {
  std::vector<std::string> paths;
  std::vector<std::string> lenses;
  listing = hs.EnumerateInterfaces(paths);
  for (const std::string& path : paths) {
    hid::HANDLE probe = hid::kInvalidHandleValue;
    if (!hs.Open(path, hid::Access::kNone, probe).ok()) continue;
    hid::Attributes attributes;
    const bool lens = hs.GetAttributes(probe, attributes).ok() && attributes.vendorId == kLensVendorId &&
                      attributes.productId == kLensProductId;
    hs.CloseHandle(probe);
    if (lens) lenses.push_back(path);
  }
  return lenses;
}

// What a user can do about a lens that would not open.
std::string OpenHint(const hid::Result& why) {
  std::string hint = hid::Hs().OpenFailureHint(why);
  if (hint.empty() && why.status == hid::Status::kBusy) {
    hint = "Another program holds the lens (an updater window, perhaps): close it and try again.";
  }
  return hint;
}

// The window says nothing about a file it cannot open; the tool does.
std::string UnreadableFileText(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  std::string why = "it cannot be opened for reading";
  if (!fs::exists(status)) {
    why = "there is no such file";
  } else if (!fs::is_regular_file(status)) {
    why = "it is not a regular file";
  }
  return "Cannot read the firmware file \"" + path + "\": " + why + ".";
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string LensName(const CUsbHidDevice& device) {
  return device.m_strManufacturer.str() + " " + device.m_strProduct.str();
}

std::string ModelMismatchText(const Dlg& window) {
  return "The firmware is for model " + Quoted(FieldText(window.m_header.szModel)) + ", the connected lens is " +
         Quoted(window.m_device.m_strProduct.str()) + ": the window would not start this update.";
}

void Field(std::ostream& out, std::string_view name, std::string_view value) {
  std::string label(name);
  label += ":";
  if (label.size() < 16) label.append(16 - label.size(), ' ');
  out << label << " " << value << "\n";
}

// The window's message boxes, the last one as the final word.
int Refused(UpdateReporter& report, const std::vector<std::string>& boxes) {
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) report.Message(boxes[i]);
  return report.Done(kExitFileRefused, boxes.back());
}

}  // namespace

// ---- list ----------------------------------------------------------------------

int RunList(std::ostream& out, std::ostream& err) {
  hid::Result listing;
  const std::vector<std::string> paths = LensPaths(hid::Hs(), listing);
  if (!listing.ok()) {
    err << "Cannot list the HID devices: " << hid::Describe(listing) << ".\n";
    return kExitFailure;
  }
  if (paths.empty()) {
    out << "No lens found (USB vendor 0x0250, product 0x0251). Put the lens in its firmware-update mode and "
           "connect it by USB.\n";
    return kExitNoLens;
  }

  int usable = 0;
  int number = 0;
  for (const std::string& path : paths) {
    // The window opens the first lens it finds; shown one lens at a time it
    // reports on each.
    WindowJob job(path);
    OpenLens(job);
    const CUsbHidDevice& device = job.Window().m_device;
    out << "Lens " << ++number << ": " << path << "\n";
    Field(out, "  manufacturer", device.m_strManufacturer.str());
    Field(out, "  product", device.m_strProduct.str());
    if (job.Connected()) {
      ++usable;
      const bool identified = job.RunUntil([&] { return job.Identified(); }, kIdentityTime);
      Field(out, "  firmware",
            identified ? LensVersionText(job.IdentityVersion()) : "unknown: no answer to the identity query");
      Field(out, "  device line", Quoted(job.Text(IDC_DEVICE_INFO)));
    } else {
      const hid::Result why = device.LastOpenError();
      Field(out, "  firmware", "unknown: the lens cannot be opened (" + hid::Describe(why) + ")");
      if (const std::string hint = OpenHint(why); !hint.empty()) out << "  " << hint << "\n";
    }
  }
  out << number << (number == 1 ? " lens" : " lenses") << " found, " << usable << " can be opened.\n";
  return usable > 0 ? kExitOk : kExitNoLens;
}

// ---- info ----------------------------------------------------------------------

int RunInfo(const std::string& file, std::ostream& out, std::ostream& err) {
  WindowJob job;
  // The load compares the model only with a lens that is connected by then.
  OpenLens(job);
  const std::vector<std::string> boxes = job.Browse(file);
  const Dlg& window = job.Window();

  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  Field(out, "file", error ? file : file + " (" + std::to_string(size) + " bytes)");

  // Only the header parse sets the header size; nothing after it refuses a
  // file but the checksum.
  const bool headerRead = window.m_nHeaderSize != 0;
  if (boxes.empty() && !headerRead) {
    err << UnreadableFileText(file) << "\n";
    return kExitFileRefused;
  }
  const bool loaded = headerRead && boxes.empty();

  if (headerRead) {
    const FirmwareHeader& header = window.m_header;
    const std::uint32_t payload = window.m_nPayloadLength;
    const FirmwareModelDescription model = LookUpFirmwareModel(header);
    Field(out, "format version", Quoted(FieldText(header.szFormat)));
    Field(out, "header size", std::to_string(window.m_nHeaderSize) + " bytes");
    Field(out, "model", Quoted(FieldText(header.szModel)));
    // The window shows the table's text only for a file it accepts.
    const std::string shown = loaded ? job.Text(IDC_FIRMWARE_INFO) : model.shown;
    Field(out, "model table",
          Quoted(shown) + (model.tag ? std::string(" (tag '") + static_cast<char>(*model.tag) + "')"
                                     : std::string(" (not in the model table)")));
    Field(out, "version", Quoted(FieldText(header.szVersion)) + " = " + Hex(window.m_wFirmwareVersion, 4));
    Field(out, "payload", std::to_string(payload) + " bytes");
    Field(out, "blocks", std::to_string(BlockCountFor(payload)) + " of " + std::to_string(kBlockSize) + " bytes, " +
                             std::to_string(TotalPacketsFor(payload)) + " data reports");
    if (loaded) {
      Field(out, "checksum", Hex(header.dwCrc, 8) + ", good");
    } else {
      const auto bytes = ReadFileBytes(file);
      const std::string computed =
          bytes ? ", its words give " + Hex(FirmwareFileChecksum(bytes->data(), bytes->size()), 8) : std::string();
      Field(out, "checksum", "bad: the file says " + Hex(header.dwCrc, 8) + computed);
    }
  }
  for (const std::string& text : boxes) Field(out, "refused", text);

  const CUsbHidDevice& device = window.m_device;
  const std::string lens = LensName(device) + " at " + device.m_strDevicePath.str();
  int code = loaded ? kExitOk : kExitFileRefused;
  if (!job.Connected()) {
    const hid::Result why = device.LastOpenError();
    if (why.status == hid::Status::kNotFound) {
      Field(out, "lens", "none connected; the model is compared once a lens is");
    } else {
      Field(out, "lens", lens + " cannot be opened (" + hid::Describe(why) + "); the model is not compared");
      if (const std::string hint = OpenHint(why); !hint.empty()) out << hint << "\n";
    }
  } else if (!loaded) {
    Field(out, "lens", lens + "; not compared, the file is refused");
  } else if (window.m_bFirmwareValid) {
    Field(out, "lens", "suits " + lens);
  } else {
    Field(out, "lens", "does not suit " + lens);
    out << ModelMismatchText(window) << "\n";
    code = kExitWrongModel;
  }
  return code;
}

// ---- update --------------------------------------------------------------------

int RunUpdate(const UpdateSettings& settings, std::ostream& out, std::ostream& err) {
  UpdateReporter report(settings.progress, out, err);
  WindowJob job;
  Dlg& window = job.Window();

  // The file first, as Browse loads it: a file the window refuses needs no lens.
  std::vector<std::string> boxes = job.Browse(settings.file);
  if (!boxes.empty()) return Refused(report, boxes);
  if (!window.m_bFirmwareValid) return report.Done(kExitFileRefused, UnreadableFileText(settings.file));
  report.FileLoaded(settings.file, job.Text(IDC_FIRMWARE_INFO));

  // The lens: the connection poll finds it, opens it and asks who it is.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(settings.waitSeconds * 1000.0));
  const auto waitEnd = std::chrono::steady_clock::now() + wait;
  if (!job.RunUntil([&] { return job.Connected(); }, std::min<std::chrono::milliseconds>(kQuietWait, wait))) {
    report.Waiting(settings.waitSeconds);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
    if (!job.RunUntil([&] { return job.Connected(); }, std::max(left, std::chrono::milliseconds(0)))) {
      const hid::Result why = window.m_device.LastOpenError();
      if (why.status != hid::Status::kNotFound) {
        std::string text = "A lens is there but cannot be opened: " + hid::Describe(why) + ".";
        if (const std::string hint = OpenHint(why); !hint.empty()) text += " " + hint;
        return report.Done(kExitNoLens, text);
      }
      char text[200];
      std::snprintf(text, sizeof text,
                    "No lens found within %g s. Put the lens in its firmware-update mode and connect it by USB.",
                    settings.waitSeconds);
      return report.Done(kExitNoLens, text);
    }
  }
  // Start waits as a person would: the identity answer is in, and the window
  // has seen its query's write finish, so neither can count for the start report.
  const bool identified =
      job.RunUntil([&] { return job.Identified() && job.LinkSettled(); }, kIdentityTime) || job.Identified();
  report.Lens(window.m_device.m_strDevicePath.str(), job.Text(IDC_DEVICE_INFO),
              identified ? std::optional<std::uint16_t>(job.IdentityVersion()) : std::nullopt);
  job.RunUntil([&] { return job.LinkSettled() && job.Enabled(IDC_START); }, kStartEnabledTime);

  // Start loads the file again and checks it against this lens.
  job.TakeChanges();
  boxes = job.PressStart();
  if (!boxes.empty()) return Refused(report, boxes);
  if (!window.m_bTransferActive) {
    if (!job.Connected()) return report.Done(kExitNoLens, "The lens went away before the update could start.");
    if (!window.m_bFirmwareValid) {
      if (window.m_nHeaderSize != 0 && !ModelMatchesProduct(FieldText(window.m_header.szModel),
                                                            window.m_device.m_strProduct.str())) {
        return report.Done(kExitWrongModel, ModelMismatchText(window));
      }
      return report.Done(kExitFileRefused, UnreadableFileText(settings.file));
    }
    return report.Done(kExitFailure, "The window did not start the update.");
  }

  // The transfer, as the window shows it, up to the verdict.
  const int range = job.BarRange();
  std::string status = job.Text(IDC_STATUS);
  int position = job.BarPosition();
  std::optional<int> verdict;
  std::string verdictText;
  std::optional<std::chrono::steady_clock::time_point> resetAt;
  auto follow = [&] {
    bool statusSet = false;
    for (const auto& change : job.TakeChanges()) {
      if (change.what == "pos" && change.controlId == IDC_PROGRESS) {
        position = std::stoi(change.value);
      } else if (change.what == "text" && change.controlId == IDC_STATUS) {
        // Two texts in one step ("RESET DEVICE", then the verdict): each is reported.
        if (statusSet) report.Progress(position, range, status, true);
        status = change.value;
        statusSet = true;
        if (!verdict) {
          if (const std::optional<int> code = ExitCodeOfStatus(status)) {
            verdict = code;
            verdictText = status;
          } else if (!resetAt && status == "RESET DEVICE") {
            resetAt = std::chrono::steady_clock::now();
          }
        }
      } else if (change.what == "text" && change.controlId == IDC_DEVICE_INFO) {
        report.DeviceLine(change.value);
      }
    }
    report.Progress(position, range, status, statusSet);
  };
  job.RunUntil(
      [&] {
        follow();
        return verdict || (resetAt && std::chrono::steady_clock::now() - *resetAt > kVerdictTime);
      },
      std::chrono::hours(24));

  if (!verdict) {
    return report.Done(kExitTimeOut, "The lens gave no verdict within 10 s; the window still shows \"RESET DEVICE\".");
  }
  if (*verdict != kExitTimeOut) {
    // The end of the data filled the bar; let timer 1 show it.
    job.RunUntil(
        [&] {
          follow();
          return !window.m_bProgressDirty;
        },
        kDisplayTime);
  }
  return report.Done(*verdict, verdictText);
}

}  // namespace cli
