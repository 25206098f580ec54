#include "tools/cli/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "tools/cli/LensJob.h"
#include "tools/cli/Output.h"
#include "tools/cli/Reporter.h"
#include "update/FirmwareImage.h"
#include "update/TextRules.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ids the connection poll looks for.
constexpr std::uint16_t kLensVendorId = 0x0250;
constexpr std::uint16_t kLensProductId = 0x0251;

// A lens that is there opens on the first connection poll; three polls are
// plenty. The time limit only guards against a system that never ticks.
constexpr unsigned kOpenPolls = 3;
constexpr auto kOpenTimeLimit = 5s;
// A lens that is there opens before this; only a longer wait is worth a message.
constexpr auto kQuietWait = 350ms;
// The core sets no limit on the identity answer; a lens gives it at once.
constexpr auto kIdentityTime = 5s;
// The core waits for the verdict without end; the tool does not.
constexpr auto kVerdictTime = 10s;
// The progress tick brings the bar up to date within 50 ms.
constexpr auto kDisplayTime = 500ms;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Lets the connection poll run a few times; true when it opened a lens.
bool OpenLens(LensJob& job) {
  job.RunUntil([&] { return job.Connected() || job.ConnectionPolls() >= kOpenPolls; }, kOpenTimeLimit);
  return job.Connected();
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
std::string OpenHint(const CUsbHidDevice& device, const hid::Result& why) {
  std::string hint = device.HidSystem().OpenFailureHint(why);
  if (hint.empty() && why.status == hid::Status::kBusy) {
    hint = "Another program holds the lens (an updater window, perhaps): close it and try again.";
  }
  return hint;
}

std::string LensName(const CUsbHidDevice& device) {
  return device.m_strManufacturer.str() + " " + device.m_strProduct.str();
}

void Field(std::ostream& out, std::string_view name, std::string_view value) {
  std::string label(name);
  label += ":";
  if (label.size() < 16) label.append(16 - label.size(), ' ');
  out << label << " " << value << "\n";
}

int RefusalExitCode(const FileRefusal& refusal) {
  return refusal.check == FirmwareCheck::kModel ? kExitWrongModel : kExitFileRefused;
}

// The messages the load showed, the refusal as the final word.
int Refused(UpdateReporter& report, const std::vector<std::string>& messages, const FileRefusal& refusal) {
  for (const std::string& text : messages) {
    if (text != refusal.text) report.Message(text);
  }
  return report.Done(RefusalExitCode(refusal), refusal.text);
}

}  // namespace

// ---- list ----------------------------------------------------------------------

int RunList(hid::HidSystem& hidSystem, std::ostream& out, std::ostream& err) {
  hid::Result listing;
  const std::vector<std::string> paths = LensPaths(hidSystem, listing);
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
    // The core opens the first lens it finds; shown one lens at a time it
    // reports on each.
    LensJob job(hidSystem, path);
    OpenLens(job);
    const CUsbHidDevice& device = job.Update().m_device;
    out << "Lens " << ++number << ": " << path << "\n";
    Field(out, "  manufacturer", device.m_strManufacturer.str());
    Field(out, "  product", device.m_strProduct.str());
    if (job.Connected()) {
      ++usable;
      const bool identified = job.RunUntil([&] { return job.Identified(); }, kIdentityTime);
      const std::optional<LensIdentity> identity = job.View().Identity();
      Field(out, "  firmware",
            identified && identity ? LensVersionText(identity->version) : "unknown: no answer to the identity query");
      Field(out, "  device line", Quoted(job.View().DeviceLine()));
    } else {
      const hid::Result why = device.LastOpenError();
      Field(out, "  firmware", "unknown: the lens cannot be opened (" + hid::Describe(why) + ")");
      if (const std::string hint = OpenHint(device, why); !hint.empty()) out << "  " << hint << "\n";
    }
  }
  out << number << (number == 1 ? " lens" : " lenses") << " found, " << usable << " can be opened.\n";
  return usable > 0 ? kExitOk : kExitNoLens;
}

// ---- info ----------------------------------------------------------------------

int RunInfo(hid::HidSystem& hidSystem, const std::string& file, std::ostream& out, std::ostream& err) {
  LensJob job(hidSystem);
  // The load compares the model only with a lens that is connected by then.
  OpenLens(job);
  CLensUpdate& update = job.Update();
  update.SetFirmwarePath(file);
  const std::optional<FileRefusal> refusal = job.View().TakeRefusal();

  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  Field(out, "file", error ? file : file + " (" + std::to_string(size) + " bytes)");

  if (refusal && refusal->check == FirmwareCheck::kUnreadable) {
    err << refusal->text << "\n";
    return kExitFileRefused;
  }
  // Only the header parse sets the header size.
  const bool headerRead = update.m_nHeaderSize != 0;
  // A file made for another model loads all the same; it only may not be sent.
  const bool loaded = headerRead && (!refusal || refusal->check == FirmwareCheck::kModel);

  if (headerRead) {
    const FirmwareHeader& header = update.m_header;
    const std::uint32_t payload = update.m_nPayloadLength;
    const FirmwareModelDescription model = LookUpFirmwareModel(header);
    Field(out, "format version", Quoted(FieldText(header.szFormat)));
    Field(out, "header size", std::to_string(update.m_nHeaderSize) + " bytes");
    Field(out, "model", Quoted(FieldText(header.szModel)));
    // The core shows the table's text only for a file it accepts.
    const std::string shown = loaded ? job.View().FirmwareInfo() : model.shown;
    Field(out, "model table",
          Quoted(shown) + (model.tag ? std::string(" (tag '") + static_cast<char>(*model.tag) + "')"
                                     : std::string(" (not in the model table)")));
    Field(out, "version", Quoted(FieldText(header.szVersion)) + " = " + Hex(update.m_wFirmwareVersion, 4));
    Field(out, "payload", std::to_string(payload) + " bytes");
    Field(out, "blocks", std::to_string(BlockCountFor(payload)) + " of " + std::to_string(kBlockSize) + " bytes, " +
                             std::to_string(TotalPacketsFor(payload)) + " data reports");
    if (loaded) {
      Field(out, "checksum", Hex(header.dwCrc, 8) + ", good");
    } else {
      Field(out, "checksum",
            "bad: the file says " + Hex(header.dwCrc, 8) + ", its words give " + Hex(update.ComputedFileChecksum(), 8));
    }
  }
  if (refusal && refusal->check != FirmwareCheck::kModel) Field(out, "refused", refusal->text);

  const CUsbHidDevice& device = update.m_device;
  const std::string lens = LensName(device) + " at " + device.m_strDevicePath.str();
  int code = loaded ? kExitOk : kExitFileRefused;
  if (!job.Connected()) {
    const hid::Result why = device.LastOpenError();
    if (why.status == hid::Status::kNotFound) {
      Field(out, "lens", "none connected; the model is compared once a lens is");
    } else {
      Field(out, "lens", lens + " cannot be opened (" + hid::Describe(why) + "); the model is not compared");
      if (const std::string hint = OpenHint(device, why); !hint.empty()) out << hint << "\n";
    }
  } else if (!loaded) {
    Field(out, "lens", lens + "; not compared, the file is refused");
  } else if (!refusal) {
    Field(out, "lens", "suits " + lens);
  } else {
    Field(out, "lens", "does not suit " + lens);
    out << refusal->text << "\n";
    code = kExitWrongModel;
  }
  return code;
}

// ---- update --------------------------------------------------------------------

int RunUpdate(hid::HidSystem& hidSystem, const UpdateSettings& settings, std::ostream& out, std::ostream& err) {
  UpdateReporter report(settings.progress, out, err);
  LensJob job(hidSystem);
  CLensUpdate& update = job.Update();
  LensRecorder& view = job.View();
  const auto stopped = [&] { return settings.stop != nullptr && settings.stop->load(); };
  // Every wait before Start also ends on a stop; nothing has been sent then.
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return job.RunUntil([&] { return stopped() || done(); }, timeout) && !stopped();
  };

  // The file first, as Browse loads it: a file the core refuses needs no lens.
  update.SetFirmwarePath(settings.file);
  if (const std::optional<FileRefusal> refusal = view.TakeRefusal()) {
    return Refused(report, view.TakeMessages(), *refusal);
  }
  if (!update.m_bFirmwareValid) return report.Done(kExitFailure, "The firmware file did not load.");
  report.FileLoaded(settings.file, view.FirmwareInfo());

  // The lens: the connection poll finds it, opens it and asks who it is.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(settings.waitSeconds * 1000.0));
  const auto waitEnd = std::chrono::steady_clock::now() + wait;
  if (!runUntil([&] { return job.Connected(); }, std::min<std::chrono::milliseconds>(kQuietWait, wait))) {
    report.Waiting(settings.waitSeconds);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
    if (!runUntil([&] { return job.Connected(); }, std::max(left, std::chrono::milliseconds(0)))) {
      if (stopped()) return report.Done(kExitInterrupted, "Stopped before a lens was found; nothing was sent.");
      const hid::Result why = update.m_device.LastOpenError();
      if (why.status != hid::Status::kNotFound) {
        std::string text = "A lens is there but cannot be opened: " + hid::Describe(why) + ".";
        if (const std::string hint = OpenHint(update.m_device, why); !hint.empty()) text += " " + hint;
        return report.Done(kExitNoLens, text);
      }
      char text[200];
      std::snprintf(text, sizeof text,
                    "No lens found within %g s. Put the lens in its firmware-update mode and connect it by USB.",
                    settings.waitSeconds);
      return report.Done(kExitNoLens, text);
    }
  }
  // Start waits as a person would: the identity answer is in, and its query's
  // write has had its completion, so neither can count for the start report.
  const bool identified =
      runUntil([&] { return job.Identified() && job.LinkSettled(); }, kIdentityTime) || job.Identified();
  const std::optional<LensIdentity> identity = identified ? view.Identity() : std::nullopt;
  report.Lens(update.m_device.m_strDevicePath.str(), view.DeviceLine(),
              identity ? std::optional<std::uint16_t>(identity->version) : std::nullopt);

  if (stopped()) return report.Done(kExitInterrupted, "Stopped before the update began; nothing was sent to the lens.");

  // Start loads the file again and checks it against this lens.
  std::string deviceLine = view.DeviceLine();
  std::string status = view.Status();
  int position = view.Position();
  view.TakeChanges();
  view.TakeMessages();
  update.OnStart();
  if (const std::optional<FileRefusal> refusal = view.TakeRefusal()) {
    return Refused(report, view.TakeMessages(), *refusal);
  }
  if (!update.m_bTransferActive) {
    if (!job.Connected()) return report.Done(kExitNoLens, "The lens went away before the update could start.");
    return report.Done(kExitFailure, "The update did not start.");
  }

  // The transfer, as the window would show it, up to the verdict.
  const int range = update.m_nProgressRange;
  std::optional<std::chrono::steady_clock::time_point> resetAt;
  auto follow = [&] {
    bool statusSet = false;
    for (const ShownChange& change : view.TakeChanges()) {
      switch (change.what) {
        case ShownChange::What::kProgress:
          position = change.position;
          break;
        case ShownChange::What::kStatus:
          // Two texts between two looks ("RESET DEVICE", then the verdict): each is reported.
          if (statusSet) report.Progress(position, range, status, true);
          status = change.text;
          statusSet = true;
          if (!resetAt && status == "RESET DEVICE") resetAt = std::chrono::steady_clock::now();
          break;
        case ShownChange::What::kDeviceLine:
          // The poll that looks for a lens gone away writes the same line each time.
          if (change.text != deviceLine) report.DeviceLine(change.text);
          deviceLine = change.text;
          break;
        default:
          break;
      }
    }
    report.Progress(position, range, status, statusSet);
  };
  std::optional<VerdictEvent> verdict;
  job.RunUntil(
      [&] {
        // Read before the changes: the status text that goes with the verdict is among them.
        verdict = view.Verdict();
        follow();
        return verdict || stopped() || (resetAt && std::chrono::steady_clock::now() - *resetAt > kVerdictTime);
      },
      std::chrono::hours(24));

  if (!verdict && stopped() && update.Cancel()) {
    verdict = view.Verdict();
    follow();
    const std::string why = verdict && verdict->verdict == UpdateVerdict::kUnknown
                                ? "Stopped while the lens checked its new firmware: the outcome is unknown; check the "
                                  "lens's firmware version and update it again if it is not the new one."
                                : "Stopped: the lens did not get the whole firmware and needs the update again.";
    return report.Done(kExitInterrupted, why);
  }
  if (!verdict) {
    return report.Done(kExitTimeOut,
                       "The lens gave no verdict within 10 s; the window would still show \"RESET DEVICE\".");
  }
  const int code = ExitCodeOfVerdict(verdict->verdict);
  if (verdict->verdict != UpdateVerdict::kTimeOut) {
    // The end of the data filled the bar; let the progress tick show it.
    job.RunUntil(
        [&] {
          follow();
          return !update.m_bProgressDirty;
        },
        kDisplayTime);
  }
  return report.Done(code, verdict->text);
}

}  // namespace cli
