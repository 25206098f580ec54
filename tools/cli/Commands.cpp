#include "tools/cli/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "tools/cli/LensJob.h"
#include "tools/cli/Lenses.h"
#include "tools/cli/Output.h"
#include "tools/cli/Reporter.h"
#include "tools/cli/SeveralLenses.h"
#include "update/FirmwareImage.h"
#include "update/FirmwareVersion.h"
#include "update/TextRules.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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


// Lets the connection poll run a few times; true when it opened a lens.
bool OpenLens(LensJob& job) {
  job.RunUntil([&] { return job.Connected() || job.ConnectionPolls() >= kOpenPolls; }, kOpenTimeLimit);
  return job.Connected();
}

// What a user can do about a lens that would not open.
std::string OpenHint(const CUsbHidDevice& device, const hid::Result& why) {
  std::string hint = device.HidSystem().OpenFailureHint(why);
  if (hint.empty() && why.status == hid::Status::kBusy) {
    hint = "Another program holds the lens (an updater window, perhaps): close it and try again.";
  }
  return hint;
}

// A listing of the HID devices that failed as a whole, and what to do about it.
std::string ListingFailure(const hid::HidSystem& hidSystem, const hid::Result& why) {
  std::string text = "Cannot list the HID devices: " + hid::Describe(why) + ".";
  if (const std::string hint = hidSystem.OpenFailureHint(why); !hint.empty()) text += " " + hint;
  return text;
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

// The window's words for a refused file, then why, on one line.
std::string RefusalText(const FileRefusal& refusal) {
  if (refusal.text.empty()) return refusal.why;
  if (refusal.why.empty()) return refusal.text;
  return refusal.text + " " + refusal.why;
}

}  // namespace

// ---- list ----------------------------------------------------------------------

int RunList(hid::HidSystem& hidSystem, std::ostream& out, std::ostream& err, bool json) {
  std::vector<LensEntry> lenses;
  if (const hid::Result listing = FindLenses(hidSystem, lenses); !listing.ok()) {
    err << ListingFailure(hidSystem, listing) << "\n";
    return kExitFailure;
  }
  if (lenses.empty()) {
    // A program reading JSON lines gets none, and the exit code.
    if (!json) {
      out << "No lens found (USB vendor 0x0250, product 0x0251). Put the lens in its firmware-update mode and "
             "connect it by USB.\n";
    }
    return kExitNoLens;
  }

  int usable = 0;
  for (const LensEntry& lens : lenses) {
    // The core opens the first lens it finds; shown one lens at a time it
    // reports on each.
    LensJob job(hidSystem, lens.id);
    OpenLens(job);
    const CUsbHidDevice& device = job.Update().Device();
    std::string firmware, deviceLine, problem, hint;
    if (job.Connected()) {
      ++usable;
      const bool identified = job.RunUntil([&] { return job.Identified(); }, kIdentityTime);
      const std::optional<LensIdentity> identity = job.View().Identity();
      if (identified && identity) firmware = FirmwareVersionText(identity->version);
      deviceLine = job.View().DeviceLine();
    } else {
      const hid::Result why = device.LastOpenError();
      problem = hid::Describe(why);
      hint = OpenHint(device, why);
    }
    // Each lens as soon as it is checked: the next one takes its own time to
    // open and answer. The serial number only where the lens has one.
    if (json) {
      JsonObject line;
      line.Add("id", lens.id).Add("path", lens.path);
      line.Add("manufacturer", device.m_strManufacturer.str()).Add("product", device.m_strProduct.str());
      if (!lens.serial.empty()) line.Add("serial", lens.serial);
      line.Add("firmware", firmware);
      if (job.Connected()) {
        line.Add("device", deviceLine);
      } else {
        line.Add("error", problem).Add("hint", hint);
      }
      out << line.Text() << "\n" << std::flush;
      continue;
    }
    out << "Lens " << lens.id << ": " << lens.path << "\n";
    Field(out, "  manufacturer", device.m_strManufacturer.str());
    Field(out, "  product", device.m_strProduct.str());
    if (!lens.serial.empty()) Field(out, "  serial", lens.serial);
    if (job.Connected()) {
      Field(out, "  firmware", firmware.empty() ? "unknown: no answer to the identity query" : firmware);
      Field(out, "  device line", Quoted(deviceLine));
    } else {
      Field(out, "  firmware", "unknown: the lens cannot be opened (" + problem + ")");
      if (!hint.empty()) out << "  " << hint << "\n";
    }
    out << std::flush;
  }
  // The count, once every lens is checked.
  if (!json) {
    const std::size_t count = lenses.size();
    out << count << (count == 1 ? " lens" : " lenses") << " found, " << usable << " can be opened.";
    if (count > 1) out << " Update one with `update --lens ID FILE`, or all at once with `update --all FILE`.";
    out << "\n" << std::flush;
  }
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

  // The file is checked first and a refused one is refused before anything
  // is printed: nothing read from it is shown, as its header's texts, not
  // checked, may be any bytes at all (and the window shows none of them).
  // A file made for another model loads all the same; it only may not be sent.
  const bool refused = refusal && refusal->check != FirmwareCheck::kModel;
  if (refusal && refusal->check == FirmwareCheck::kUnreadable) {
    err << RefusalText(*refusal) << "\n";
    return kExitFileRefused;
  }
  if (refused) Field(out, "refused", RefusalText(*refusal));

  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  Field(out, "file", error ? file : file + " (" + std::to_string(size) + " bytes)");

  // Only the header parse sets the header size.
  const bool loaded = update.HeaderSize() != 0 && !refused;

  if (loaded) {
    const FirmwareHeader& header = update.Header();
    const std::uint32_t payload = update.PayloadLength();
    const FirmwareModelDescription model = LookUpFirmwareModel(header);
    Field(out, "format version", Quoted(FieldText(header.szFormat)));
    Field(out, "header size", std::to_string(update.HeaderSize()) + " bytes");
    Field(out, "model", Quoted(FieldText(header.szModel)));
    // The core shows the table's text only for a file it accepts.
    const std::string shown = loaded ? job.View().FirmwareInfo() : model.shown;
    Field(out, "model table",
          Quoted(shown) + (model.tag ? std::string(" (tag '") + static_cast<char>(*model.tag) + "')"
                                     : std::string(" (not in the model table)")));
    Field(out, "version", Quoted(FieldText(header.szVersion)) + " = " + Hex(update.FirmwareVersion(), 4));
    Field(out, "payload", std::to_string(payload) + " bytes");
    Field(out, "blocks", std::to_string(BlockCountFor(payload)) + " of " + std::to_string(kBlockSize) + " bytes, " +
                             std::to_string(TotalPacketsFor(payload)) + " data reports");
    Field(out, "checksum", Hex(header.dwCrc, 8) + ", good");
  }

  const CUsbHidDevice& device = update.Device();
  const std::string lens = LensName(device) + " at " + device.m_strDevicePath.str();
  int code = loaded ? kExitOk : kExitFileRefused;
  if (!job.Connected()) {
    const hid::Result why = device.LastOpenError();
    if (why.status == hid::Status::kNotFound) {
      Field(out, "lens", "none connected; the model and the version are compared once a lens is connected");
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
    out << RefusalText(*refusal) << "\n";
    code = kExitWrongModel;
  }
  // Any version may be sent, as in the window; the user is told which way it goes.
  if (job.Connected() && loaded) {
    job.RunUntil([&] { return job.Identified(); }, kIdentityTime);
    if (const std::optional<LensIdentity> identity = job.View().Identity()) {
      Field(out, "versions", VersionComparisonText(update.FirmwareVersion(), identity->version));
    }
  }
  return code;
}

// ---- update --------------------------------------------------------------------

namespace {

// How the update of one lens begins, and how it ends after a success.
struct LensWait {
  double seconds = 10.0;
  // The listing has just found the lens (an update of several): no message
  // while waiting, and a lens not opened in time went away or is locked.
  bool known = false;
  // How long to wait for the lens back from its restart; none: not at all.
  std::optional<double> confirmSeconds;
};

LensOutcome::State StateOfVerdict(UpdateVerdict verdict) {
  switch (verdict) {
    case UpdateVerdict::kSuccess: return LensOutcome::State::kUpdated;
    case UpdateVerdict::kUnknown: return LensOutcome::State::kCheck;
    case UpdateVerdict::kFailure:
    case UpdateVerdict::kTimeOut:
    case UpdateVerdict::kCancelled: return LensOutcome::State::kNeedsUpdate;
  }
  return LensOutcome::State::kCheck;
}

// Hears HID interfaces arrive while an update of one lens gets ready, so that
// the look for a second lens before Start lists the system only when one may
// have come: a listing reads every interface's records, work the lens that is
// open and about to be sent to need not wait for.
class ArrivalWatch final : public hid::DeviceChangeListener {
 public:
  explicit ArrivalWatch(hid::HidSystem& hidSystem) : m_hs(hidSystem) {
    m_registered = m_hs.RegisterDeviceNotifications(*this, m_registration).ok();
  }
  ~ArrivalWatch() {
    if (m_registered) m_hs.UnregisterDeviceNotifications(m_registration);
  }
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  void OnHidDeviceChange(hid::DeviceChange change, const std::string& /*interfacePath*/) override {
    if (change == hid::DeviceChange::kArrival) m_arrived = true;
  }
  // Whether an interface may have come since the watch began (always, when
  // the system could not tell it of arrivals).
  bool MayHaveArrived() const { return !m_registered || m_arrived; }
  hid::HidSystem& System() const { return m_hs; }

 private:
  hid::HidSystem& m_hs;
  hid::HDEVNOTIFY m_registration = nullptr;
  bool m_registered = false;
  std::atomic<bool> m_arrived{false};
};

// The last word of an update the lens called a success.
struct LastWord {
  int exit = kExitOk;
  std::string text;
  LensOutcome::State state = LensOutcome::State::kUpdated;
};

// The lens restarts after "Updated successfully.": waits for it to come back
// and say which version it runs. Only that confirms the update; a lens that
// does not come back in time, or a stop while it is awaited, leaves the
// verdict as the lens gave it, not confirmed, and is no failure.
LastWord AwaitVersionBack(LensJob& job, LensReport& report, const std::function<bool()>& stopped, double seconds,
                          std::uint16_t before, std::uint16_t expected) {
  LensRecorder& view = job.View();
  // A lens takes a while to restart: the user is told what the wait is for.
  char note[160];
  std::snprintf(note, sizeof note, "Waiting up to %g s for the lens to restart and say which version it runs...",
                seconds);
  report.Note(note);
  job.RunUntil([&] { return stopped() || view.VersionBack().has_value(); },
               std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
  // The lens leaving and coming back shows on the device line; the last word says what it meant.
  view.TakeChanges();
  const std::optional<VersionBackEvent> back = view.VersionBack();
  report.VersionBack(back ? back->before : before, expected,
                     back ? std::optional<std::uint16_t>(back->now) : std::nullopt);
  if (!back) {
    char why[80];
    if (stopped()) {
      std::snprintf(why, sizeof why, "stopped before the lens came back");
    } else {
      std::snprintf(why, sizeof why, "the lens did not come back within %g s", seconds);
    }
    return {kExitOk,
            std::string("Updated successfully. Not confirmed: ") + why +
                ".\n`vantrel-flash list` shows the version the lens runs once it is back."};
  }
  const std::string text = VersionsAfterUpdateText({back->before, back->now, expected});
  if (back->matchesFile) return {kExitOk, text};
  return {kExitOtherVersion,
          text + "\nThe lens said it took the update but came back running " + FirmwareVersionText(back->now) +
              ", not the file's " + FirmwareVersionText(expected) + ": update it again, and if it stays at " +
              FirmwareVersionText(back->now) + ", check the file.",
          LensOutcome::State::kNeedsUpdate};
}

std::string SeveralLensesText(const std::vector<LensEntry>& lenses) {
  return std::to_string(lenses.size()) +
         " lenses are connected; name one with --lens ID, or update them all at once with --all:\n" +
         LensTable(lenses);
}

// Loads the file, waits for the job's lens, presses Start and follows the
// transfer to the lens's verdict, telling `report` as it goes. With
// `soleLens`, a second lens on its system stops it before Start.
LensOutcome UpdateLens(LensJob& job, const std::string& file, LensReport& report, const std::atomic<bool>* stop,
                       const LensWait& plan, const ArrivalWatch* soleLens) {
  CLensUpdate& update = job.Update();
  LensRecorder& view = job.View();
  LensOutcome outcome;
  // A lens sent nothing is left untouched: its last word says why, an error;
  // otherwise it is the result of the transfer.
  const auto end = [&](int code, std::string_view text, LensOutcome::State state = LensOutcome::State::kUntouched) {
    outcome.exit =
        report.Done(code, text, state == LensOutcome::State::kUntouched ? Ending::kNoTransfer : Ending::kTransfer);
    outcome.text = std::string(text);
    outcome.state = state;
    return outcome;
  };
  const auto refused = [&](const FileRefusal& refusal) {
    for (const std::string& text : view.TakeMessages()) {
      if (text != RefusedFileMessage(refusal.text, refusal.why)) report.Message(text);
    }
    return end(RefusalExitCode(refusal), RefusalText(refusal));
  };
  const auto stopped = [&] { return stop != nullptr && stop->load(); };
  // Every wait before Start also ends on a stop; nothing has been sent then.
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return job.RunUntil([&] { return stopped() || done(); }, timeout) && !stopped();
  };

  // The file first, as Browse loads it: a file the core refuses needs no lens.
  update.SetFirmwarePath(file);
  if (const std::optional<FileRefusal> refusal = view.TakeRefusal()) return refused(*refusal);
  if (!update.FirmwareValid()) return end(kExitFailure, "The firmware file did not load.");
  report.FileLoaded(file, view.FirmwareInfo());

  // The lens: the connection poll finds it, opens it and asks who it is.
  const auto wait = std::chrono::milliseconds(static_cast<long long>(plan.seconds * 1000.0));
  const auto waitEnd = std::chrono::steady_clock::now() + wait;
  bool connected = false;
  if (plan.known) {
    connected = runUntil([&] { return job.Connected() || job.ConnectionPolls() >= kOpenPolls; }, wait) &&
                job.Connected();
  } else {
    // A lens that is there but will not open stays so however long we wait
    // (another program holds it, or this user may not open it): say so now.
    // A few polls rather than one, as a node just made may not yet have the
    // permissions its udev rule gives it.
    unsigned polls = job.ConnectionPolls(), unopened = 0;
    const auto openedOrBarred = [&] {
      if (job.Connected()) return true;
      if (job.ConnectionPolls() != polls) {
        polls = job.ConnectionPolls();
        const bool found = update.Device().LastOpenError().status != hid::Status::kNotFound;
        unopened = found ? unopened + 1 : 0;
      }
      return unopened >= kOpenPolls;
    };
    connected = runUntil(openedOrBarred, std::min<std::chrono::milliseconds>(kQuietWait, wait)) && job.Connected();
    if (!connected && unopened < kOpenPolls && !stopped()) {
      report.Waiting(plan.seconds);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
      connected = runUntil(openedOrBarred, std::max(left, std::chrono::milliseconds(0))) && job.Connected();
    }
  }
  if (!connected) {
    if (stopped()) return end(kExitInterrupted, "Stopped before a lens was found; nothing was sent.");
    const hid::Result why = update.Device().LastOpenError();
    if (update.Device().ListingFailed()) return end(kExitFailure, ListingFailure(update.Device().HidSystem(), why));
    if (why.status != hid::Status::kNotFound) {
      std::string text = "A lens is there but cannot be opened: " + hid::Describe(why) + ".";
      if (const std::string hint = OpenHint(update.Device(), why); !hint.empty()) text += " " + hint;
      return end(kExitNoLens, text);
    }
    if (plan.known) return end(kExitNoLens, "The lens went away before its update could begin; nothing was sent.");
    char text[200];
    std::snprintf(text, sizeof text,
                  "No lens found within %g s. Put the lens in its firmware-update mode and connect it by USB.",
                  plan.seconds);
    return end(kExitNoLens, text);
  }
  // Start waits as a person would: the identity answer is in, and its query's
  // write has had its completion, so neither can count for the start report.
  const bool identified =
      runUntil([&] { return job.Identified() && job.LinkSettled(); }, kIdentityTime) || job.Identified();
  const std::optional<LensIdentity> identity = identified ? view.Identity() : std::nullopt;
  report.Lens(update.Device().m_strDevicePath.str(), view.DeviceLine(),
              identity ? std::optional<std::uint16_t>(identity->version) : std::nullopt);

  if (identity) report.Note("Versions: " + VersionComparisonText(update.FirmwareVersion(), identity->version) + ".");

  if (stopped()) return end(kExitInterrupted, "Stopped before the update began; nothing was sent to the lens.");
  // A lens plugged in while this one was awaited: which of them is meant?
  if (soleLens != nullptr && soleLens->MayHaveArrived()) {
    std::vector<LensEntry> present;
    if (FindLenses(soleLens->System(), present).ok() && present.size() > 1) {
      return end(kExitUsage, SeveralLensesText(present));
    }
  }

  // Start loads the file again and checks it against this lens.
  std::string deviceLine = view.DeviceLine();
  std::string status = view.Status();
  int position = view.Position();
  view.TakeChanges();
  view.TakeMessages();
  const auto startedAt = std::chrono::steady_clock::now();
  update.OnStart();
  if (const std::optional<FileRefusal> refusal = view.TakeRefusal()) return refused(*refusal);
  if (!update.TransferActive()) {
    if (!job.Connected()) return end(kExitNoLens, "The lens went away before the update could start.");
    return end(kExitFailure, "The update did not start.");
  }
  const auto took = [&] {
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  };

  // The transfer, as the window would show it, up to the verdict.
  const int range = update.ProgressRange();
  std::optional<std::chrono::steady_clock::time_point> resetAt;
  std::optional<VerdictEvent> verdict;
  // Once the lens's verdict shows, the device line tells of the lens
  // restarting; the last word says what came of that. Told by the status text
  // itself: the verdict's record may land after the restart's first change.
  const auto verdictShown = [&] { return status == "Updated successfully." || status == "Updated FAIL."; };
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
          if (change.text != deviceLine && !verdictShown()) report.DeviceLine(change.text);
          deviceLine = change.text;
          break;
        default:
          break;
      }
    }
    report.Progress(position, range, status, statusSet);
  };
  job.RunUntil(
      [&] {
        // Read before the changes: the status text that goes with the verdict is among them.
        verdict = view.Verdict();
        follow();
        return verdict || stopped() || (resetAt && std::chrono::steady_clock::now() - *resetAt > kVerdictTime);
      },
      std::chrono::hours(24));
  took();

  // A verdict that lands between the look above and Cancel is the lens's own:
  // Cancel then stops nothing, and the verdict is taken as it came.
  const bool cancelled = !verdict && stopped() && update.Cancel();
  if (!verdict && !cancelled) verdict = view.Verdict();
  if (cancelled) {
    verdict = view.Verdict();
    follow();
    const bool unknown = verdict && verdict->verdict == UpdateVerdict::kUnknown;
    const std::string why = unknown
                                ? "Stopped while the lens checked its new firmware: the outcome is unknown; check the "
                                  "lens's firmware version and update it again if it is not the new one."
                                : "Stopped: the lens did not get the whole firmware and needs the update again.";
    return end(kExitInterrupted, why, unknown ? LensOutcome::State::kCheck : LensOutcome::State::kNeedsUpdate);
  }
  if (!verdict) {
    return end(kExitTimeOut, "The lens gave no verdict within 10 s; the window would still show \"RESET DEVICE\".",
               LensOutcome::State::kCheck);
  }
  const int code = ExitCodeOfVerdict(verdict->verdict);
  if (verdict->verdict != UpdateVerdict::kTimeOut) {
    // The end of the data filled the bar; the progress tick shows it, and
    // this thread, the tick's owner, need not wait for it.
    if (update.ProgressDirty()) update.OnProgressTick();
    job.RunUntil(
        [&] {
          follow();
          return !update.ProgressDirty();
        },
        kDisplayTime);
  }
  if (verdict->verdict == UpdateVerdict::kSuccess && plan.confirmSeconds && identity) {
    const LastWord word =
        AwaitVersionBack(job, report, stopped, *plan.confirmSeconds, identity->version, update.FirmwareVersion());
    return end(word.exit, word.text, word.state);
  }
  return end(code, verdict->text, StateOfVerdict(verdict->verdict));
}

// The lenses `settings` chooses, waiting for them as it says. Returns an
// exit code and says why through `run` when they are not all there.
std::optional<int> ChooseLenses(hid::HidSystem& hidSystem, const UpdateSettings& settings, LensReport& run,
                                std::vector<LensEntry>& chosen) {
  const auto stopped = [&] { return settings.stop != nullptr && settings.stop->load(); };
  std::vector<LensEntry> present;
  const auto find = [&](const std::string& id) {
    return std::find_if(present.begin(), present.end(), [&](const LensEntry& lens) { return lens.id == id; });
  };
  const auto missing = [&] {
    std::vector<std::string> ids;
    for (const std::string& id : settings.lenses) {
      if (find(id) == present.end()) ids.push_back(id);
    }
    return ids;
  };
  const auto there = [&] { return settings.all ? !present.empty() : missing().empty(); };

  const auto started = std::chrono::steady_clock::now();
  const auto wait = std::chrono::milliseconds(static_cast<long long>(settings.waitSeconds.value_or(0) * 1000.0));
  bool announced = false;
  for (;;) {
    if (const hid::Result listing = FindLenses(hidSystem, present); !listing.ok()) {
      return run.Done(kExitFailure, ListingFailure(hidSystem, listing), Ending::kNoTransfer);
    }
    if (there() || stopped()) break;
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= wait) break;
    if (!announced && waited >= kQuietWait) {
      run.Waiting(*settings.waitSeconds);
      announced = true;
    }
    // A lens that arrives is found by the next look, as the connection poll finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(CLensUpdate::kConnectionPeriodMs));
  }
  if (stopped()) {
    return run.Done(kExitInterrupted, "Stopped before a lens was found; nothing was sent.", Ending::kNoTransfer);
  }

  if (settings.all) {
    if (present.empty()) {
      std::string text = "No lens found";
      if (settings.waitSeconds) {
        char within[40];
        std::snprintf(within, sizeof within, " within %g s", *settings.waitSeconds);
        text += within;
      }
      return run.Done(kExitNoLens,
                      text + ". Put the lenses in their firmware-update mode and connect them by USB (--wait=SECONDS "
                             "waits for them).", Ending::kNoTransfer);
    }
    chosen = present;
    return std::nullopt;
  }
  if (const std::vector<std::string> absent = missing(); !absent.empty()) {
    std::string text = "No lens ";
    for (std::size_t i = 0; i < absent.size(); ++i) text += (i == 0 ? "" : i + 1 == absent.size() ? " or " : ", ") + absent[i];
    text += " is connected; nothing was sent.";
    text += present.empty() ? std::string(" No lens is connected at all.")
                            : "\nLenses connected (vantrel-flash list says more):\n" + LensTable(present);
    return run.Done(kExitNoLens, text, Ending::kNoTransfer);
  }
  for (const std::string& id : settings.lenses) chosen.push_back(*find(id));
  return std::nullopt;
}

// What --match-model gives each lens: a file, or why there is none.
struct FileChoice {
  std::string file;
  std::string refusal;  // when no file suits the lens
};

// Each lens's file. Returns an exit code, said through `run`, when a file
// cannot be read or two files suit one lens: the command is then refused
// whole, before anything is sent.
std::optional<int> ChooseFiles(hid::HidSystem& hidSystem, const UpdateSettings& settings,
                               const std::vector<LensEntry>& lenses, LensReport& run, std::vector<FileChoice>& choices) {
  choices.assign(lenses.size(), FileChoice{});
  if (!settings.matchModel) {
    for (FileChoice& choice : choices) choice.file = settings.files.front();
    return std::nullopt;
  }
  // The model of each file, as the core's load reads it; the job sees no
  // lens, so the load compares no model.
  std::vector<std::string> models;
  for (const std::string& file : settings.files) {
    LensJob reader(hidSystem, std::string());
    reader.Update().SetFirmwarePath(file);
    if (const std::optional<FileRefusal> refusal = reader.View().TakeRefusal()) {
      // A file the window says nothing of (one it cannot read) has only its reason.
      const std::string& says = refusal->text.empty() ? refusal->why : refusal->text;
      return run.Done(RefusalExitCode(*refusal), "Cannot use " + file + ": " + says, Ending::kNoTransfer);
    }
    models.push_back(FieldText(reader.Update().Header().szModel));
  }
  for (std::size_t i = 0; i < lenses.size(); ++i) {
    std::vector<std::size_t> suiting;
    for (std::size_t f = 0; f < models.size(); ++f) {
      if (ModelMatchesProduct(models[f], lenses[i].product)) suiting.push_back(f);
    }
    if (suiting.size() > 1) {
      return run.Done(kExitUsage, "Both " + settings.files[suiting[0]] + " and " + settings.files[suiting[1]] +
                                      " suit lens " + lenses[i].id + " (\"" + lenses[i].product +
                                      "\"); give one file per model.", Ending::kNoTransfer);
    }
    if (suiting.empty()) {
      std::string given;
      for (const std::string& model : models) given += (given.empty() ? "\"" : ", \"") + model + "\"";
      choices[i].refusal = "No file given suits this lens (\"" + lenses[i].product + "\"); the files are for " +
                           given + ". Nothing was sent.";
    } else {
      choices[i].file = settings.files[suiting.front()];
    }
  }
  return std::nullopt;
}

int UpdateSeveral(hid::HidSystem& hidSystem, const UpdateSettings& settings, std::ostream& out, std::ostream& err) {
  const ProgressStyle style =
      settings.progress.value_or(settings.terminal ? ProgressStyle::kBar : ProgressStyle::kLines);
  // The run's own words, before any lens's update begins: lines or JSON.
  UpdateReporter run(style == ProgressStyle::kJson ? style : ProgressStyle::kLines, out, err, {}, Verbosity::kNormal,
                     settings.columns);
  std::vector<LensEntry> lenses;
  if (const std::optional<int> code = ChooseLenses(hidSystem, settings, run, lenses)) return *code;
  std::vector<FileChoice> choices;
  if (const std::optional<int> code = ChooseFiles(hidSystem, settings, lenses, run, choices)) return *code;

  std::vector<std::string> ids;
  for (const LensEntry& lens : lenses) ids.push_back(lens.id);
  SeveralLensesOutput output(style, out, err, ids, settings.columns);
  std::vector<LensOutcome> outcomes(lenses.size());
  {
    // One thread per lens, each the owner of its lens's update object, as
    // the window's thread is of the window's; the link's two workers come
    // with each. A lens that ends early leaves the others alone.
    std::vector<std::jthread> owners;
    for (std::size_t i = 0; i < lenses.size(); ++i) {
      LensReport& report = output.For(i);
      if (choices[i].file.empty()) {
        outcomes[i].exit = report.Done(kExitWrongModel, choices[i].refusal, Ending::kNoTransfer);
        outcomes[i].text = choices[i].refusal;
        continue;
      }
      owners.emplace_back([&, i, &report = report] {
        try {
          // Held to the lens's port: its node may go to another lens while it is away.
          LensJob job(hidSystem, lenses[i].id);
          const LensWait plan{std::chrono::duration<double>(kOpenTimeLimit).count(), true, settings.confirmSeconds};
          outcomes[i] = UpdateLens(job, choices[i].file, report, settings.stop, plan, nullptr);
        } catch (const std::exception& e) {
          outcomes[i].exit =
              report.Done(kExitFailure, std::string("Unexpected failure: ") + e.what(), Ending::kNoTransfer);
          outcomes[i].text = e.what();
        }
      });
    }
  }

  std::vector<SummaryRow> rows;
  std::vector<int> codes;
  for (std::size_t i = 0; i < lenses.size(); ++i) {
    rows.push_back({lenses[i].id, lenses[i].serial, choices[i].file, outcomes[i]});
    codes.push_back(outcomes[i].exit);
  }
  output.Summary(rows, settings.stop != nullptr && settings.stop->load());
  return WorstExitCode(codes);
}

}  // namespace

int RunUpdate(hid::HidSystem& hidSystem, const UpdateSettings& settings, std::ostream& out, std::ostream& err) {
  if (settings.files.empty()) {
    err << "update needs a firmware file\n";
    return kExitUsage;
  }
  if (settings.all || !settings.lenses.empty()) return UpdateSeveral(hidSystem, settings, out, err);

  UpdateReporter report(settings.progress.value_or(settings.terminal ? ProgressStyle::kBar : ProgressStyle::kLines),
                        out, err, {}, settings.verbosity, settings.columns);
  // Before the listing, so that no arrival falls between the two.
  const ArrivalWatch arrivals(hidSystem);
  // Never a silent pick: with two lenses there, which one is meant is the user's to say.
  std::vector<LensEntry> present;
  if (FindLenses(hidSystem, present).ok() && present.size() > 1) {
    return report.Done(kExitUsage, SeveralLensesText(present), Ending::kNoTransfer);
  }
  LensJob job(hidSystem);
  job.PollAtOnce();
  return UpdateLens(job, settings.files.front(), report, settings.stop,
                    {settings.waitSeconds.value_or(10.0), false, settings.confirmSeconds}, &arrivals)
      .exit;
}

}  // namespace cli
