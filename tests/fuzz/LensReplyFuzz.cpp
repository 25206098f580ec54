// Fuzzes what the update core does with the lens's reports in every state of
// the transfer. An update runs over a simulated lens on a link whose workers
// the input plays (fuzz/PlayedLink.h). Once the lens is open, an image loaded
// and Start pressed, the input is a script of steps: hand the update the
// lens's real answers, reports of its own (any 65 bytes, sealed or not, with
// a protocol command or any) or a copy of the last report, and the write
// completions, in any order; drop an answer; let the lens delay, copy,
// corrupt or drop its next answer; let time pass; press Start or Cancel;
// unplug, hand over the removal, replug (the lens restarts); fail or stall a
// write. A write's end goes through the device link's own write-done pass,
// which tells the update how the write ended. After every step the
// transfer's rules must hold:
//   - state, phase and the sending flag agree, and the packet index never
//     passes the number of data reports;
//   - one Start gives at most one verdict, and none comes without a Start;
//   - once the verdict is out, the lens is sent nothing but identity queries
//     until the next Start;
//   - a success or a FAIL is given only by a report that came while the
//     finishing report's answer was awaited, says so in byte 1 (1: success)
//     and is neither an identity reply nor a start or data answer; when the
//     lens sent it, it is the lens's own answer to a finishing report. (A
//     report the input makes in the lens's place that looks like a verdict
//     is one: nothing on the link tells the two apart.)
//   - a lens that has not restarted since the start report always sees a
//     whole, ordered stream (a write that failed or was cancelled is sent
//     again, one that the lens took is not), and a success then means it
//     holds exactly the payload.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/PlayedLink.h"
#include "sim/SimBus.h"
#include "support/VerdictName.h"
#include "sim/SimLens.h"
#include "update/FirmwareImage.h"
#include "update/FirmwarePacker.h"
#include "update/LensUpdate.h"

namespace {

using V = UpdateVerdict;

class Recorder : public CLensUpdateView {
 public:
  explicit Recorder(const sim::SimLens& lens) : m_lens(lens) {}
  void ShowDeviceLine(const std::string&) override {}
  void ShowFirmwareInfo(const std::string&) override {}
  void ShowFirmwarePath(const std::string&) override {}
  void ShowStatus(const std::string&) override {}
  void ShowProgress(int) override {}
  void ShowMessage(const std::string&) override {}
  void Pause(unsigned) override {}
  void OnVerdict(UpdateVerdict verdict, const std::string&) override {
    // A verdict may come from the write-done worker's last pass inside Close.
    const std::size_t reports = m_lens.ReportsReceived();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verdicts.push_back({verdict, reports, delivering});
  }

  // The report being handed to the update, while it is.
  struct Delivery {
    ReportBody body;
    bool fromLens = false;        // read from the bus, not made by the input
    bool verdictAwaited = false;  // the finishing report's answer was awaited
  };
  std::optional<Delivery> delivering;

  struct Verdict {
    UpdateVerdict verdict;
    std::size_t lensReports;  // reports the lens had taken when it was given
    std::optional<Delivery> by;
  };
  std::vector<Verdict> Verdicts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_verdicts;
  }

 private:
  const sim::SimLens& m_lens;
  mutable std::mutex m_mutex;
  std::vector<Verdict> m_verdicts;
};

// Image sizes around the edges of blocks, up to three blocks (57 data reports).
constexpr std::array<std::size_t, 8> kPayloadSizes = {0, 4, 56, 1020, 1024, 1028, 2048, 3 * 1024 - 4};

using testsupport::VerdictName;

// This thread plays the link's two workers, one pass at a time, so it reaches
// into the link the update owns: the running flag the workers' loops test,
// their handles and the callback they call.
class SteppedUpdate final : public CLensUpdate {
 public:
  using CLensUpdate::CLensUpdate;
  CUsbHidDevice& Link() { return m_device; }
};

class Rig {
 public:
  explicit Rig(std::size_t payloadSize) : m_payload(payloadSize) {
    std::mt19937 rng(static_cast<unsigned>(payloadSize));
    for (auto& b : m_payload) b = static_cast<std::uint8_t>(rng());
    update.ConfigureDeviceLink();
    // Taken once: the last pass comes while the update is being destroyed.
    m_link = &update.Link();
    link.OnWriteHandleClosed([this] { LastPass(); });
  }

  // Opens the lens, lets it say who it is, loads the image and presses Start.
  void Begin() {
    bus.Plug(lens);
    update.ConnectionPoll();
    StartWorkers();
    FUZZ_CHECK(m_workers, "the lens was not opened");
    Complete();
    Answer();
    const std::vector<std::uint8_t> file = PackFirmwareImage("0.3", "QD431C", "10.05", m_payload);
    std::ofstream(fuzz::ScratchFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    update.SetFirmwarePath(fuzz::ScratchFile().string());
    FUZZ_CHECK(update.FirmwareValid(), "the image was refused");
    Start();
  }

  void Run(fuzz::Script& script) {
    while (!script.Done()) {
      const std::uint8_t op = script.Byte();
      const unsigned param = op >> 4;
      switch (op & 15) {
        case 0: Pump((param >> 1) * 8 + 1, (param & 1) != 0); break;
        case 1: Complete(); break;
        case 2: Answer(); break;
        case 3: {  // an answer lost on its way
          std::uint8_t report[kReportSize];
          (void)ReadAnswer(report);
          break;
        }
        case 4: {
          std::uint8_t report[kReportSize];
          script.Bytes(report, sizeof report);
          ReportBody body;
          std::copy_n(report + 1, kReportBodySize, body.data());
          static constexpr std::uint8_t kCommands[] = {CMD_GET_INFO, CMD_START, CMD_DATA, CMD_FINISH};
          if (param & 2) body[0] = kCommands[param >> 2];
          if (param & 1) SealReport(body);
          std::copy_n(body.data(), kReportBodySize, report + 1);
          Deliver(report, false);
          break;
        }
        case 5:  // the last report again
          if (!m_last.empty()) {
            const std::vector<std::uint8_t> again = m_last;
            Deliver(again.data(), false);
          }
          break;
        case 6: {
          // Time passes, 20 ms a tick: the bus's delayed answers fall due,
          // the update's timers run, and then the workers catch up. Within a
          // tick the steps before may race the timers; across ticks nothing
          // waits on a worker (a late answer is the lens's doing, below).
          const unsigned ticks = param < 8 ? param + 1 : (param - 7) * 128;
          for (unsigned i = 0; i < ticks; ++i) {
            bus.AdvanceTime(std::chrono::milliseconds(CLensUpdate::kTimeoutPeriodMs));
            update.WatchTimeout();
            if (i % 2 == 1) update.OnProgressTick();
            StartWorkers();
            Pump(kAll, (param & 1) != 0);
          }
          break;
        }
        case 7: LensFault(param); break;
        case 8:
          // A Start comes from a person or a program long after the workers
          // have done what they had to do.
          Pump(kAll, (param & 1) != 0);
          Start();
          break;
        case 9: update.Cancel(); break;
        case 10:
          if (bus.Unplug(*lens)) {
            m_removed.push_back(lens->Path());
            m_away = true;
          }
          break;
        case 11:  // the owner hands over the removals it heard
          for (const std::string& path : m_removed) update.OnInterfaceRemoved(path);
          m_removed.clear();
          break;
        case 12:
          // Comes back restarted, with no transfer under way.
          if (m_away) {
            bus.Plug(lens);
            m_away = false;
            m_restartedAt = lens->ReportsReceived();
          }
          break;
        case 13:
          if (param & 1) {
            lens->StallNextWrites(1);
          } else {
            lens->FailNextWrites(1);
          }
          break;
        case 14: update.ConnectionPoll(); break;
        case 15: Pump(kAll, (param & 1) != 0); break;
      }
      StartWorkers();
      if (m_trace) Trace(op);
      Check(op);
    }
  }

  sim::SimBus bus{sim::SimBus::Options{true}};
  std::shared_ptr<sim::SimLens> lens = std::make_shared<sim::SimLens>();
  fuzz::PlayedLink link{bus};
  Recorder view{*lens};
  SteppedUpdate update{link, view};

 private:
  CUsbHidDevice& Link() { return *m_link; }
  CUsbHidDevice* m_link = nullptr;

  void Start() {
    const bool wasSending = update.Sending();
    update.OnStart();
    if (!wasSending && update.Sending()) {
      m_started = true;
      m_verdictsAtStart = view.Verdicts().size();
    }
  }

  // The link opened without its workers (the played link gives it no
  // events); from here this thread plays them, as if they had started.
  void StartWorkers() {
    if (m_workers || !Link().m_bConnected || Link().m_hWrite == hid::kInvalidHandleValue) return;
    m_workers = true;
    Link().m_bRunning = true;
  }

  // Close has cleared the running flag and closed the write handle: the
  // write-done worker's last pass, which ends a write still in flight.
  void LastPass() {
    if (!m_workers) return;
    m_workers = false;
    CUsbHidDevice::WriteDoneThreadProc(&Link());
  }

  // The write-done worker's pass for the writes that finished: its own loop,
  // which stops after a pass begun with the running flag clear.
  bool Complete() {
    if (!m_workers || !link.TakeWriteFinished()) return false;
    Link().m_bRunning = false;
    CUsbHidDevice::WriteDoneThreadProc(&Link());
    Link().m_bRunning = true;
    return true;
  }

  bool ReadAnswer(std::uint8_t (&report)[kReportSize]) {
    const hid::HANDLE handle = Link().m_hRead;
    if (!m_workers || handle == hid::kInvalidHandleValue) return false;
    // The update's read handle is the only one that reads: nothing queued on
    // the bus, nothing to read (and no timed wait to find that out).
    if (bus.Activity().queuedInputs == 0) return false;
    const sim::ReadResult read =
        bus.Read(fuzz::PlayedLink::BusHandle(handle), report, kReportSize, std::chrono::milliseconds(0));
    // The device link passes on complete reports only.
    return read.status == sim::ReadStatus::Ok && read.length == kReportSize;
  }

  // The reader, with the lens's next answer.
  bool Answer() {
    std::uint8_t report[kReportSize];
    if (!ReadAnswer(report)) return false;
    Deliver(report, true);
    return true;
  }

  void Deliver(const std::uint8_t* report, bool fromLens) {
    if (!m_workers) return;  // no reader on a closed link
    m_last.assign(report, report + kReportSize);
    Recorder::Delivery delivery;
    std::copy_n(report + 1, kReportBodySize, delivery.body.data());
    delivery.fromLens = fromLens;
    delivery.verdictAwaited = update.State() == CLensUpdate::TRANSFER_FINISHING;
    view.delivering = delivery;
    if (const ReportCallback callback = Link().m_pReportCallback) {
      callback(report, Link().m_pCallbackContext);
    }
    view.delivering.reset();
  }

  // The lens's own faults on its next answer; the bus delays it in its time.
  void LensFault(unsigned param) {
    using std::chrono::milliseconds;
    if (param < 4) {
      lens->DelayNextAnswer(milliseconds(600 * (param + 1)));  // around the 2 s wait for an answer
    } else if (param < 8) {
      lens->DelayNextAnswer(milliseconds(8000 + 2000 * (param - 4)));  // around the 10 s wait for the verdict
    } else if (param < 10) {
      lens->DuplicateNextAnswer(std::nullopt, milliseconds(param == 8 ? 0 : 100));
    } else if (param < 12) {
      lens->CorruptNextAnswer();
    } else if (param < 14) {
      lens->DropNextAnswer();
    } else {
      lens->SetAnswerInstantly(param == 14);
    }
  }

  static constexpr unsigned kAll = 100000;

  void Pump(unsigned events, bool answerFirst) {
    for (unsigned i = 0; i < events; ++i) {
      const bool moved = answerFirst ? (Answer() || Complete()) : (Complete() || Answer());
      if (!moved) return;
    }
  }

  // VANTREL_FUZZ_TRACE=1 in the environment: each step and what it did, to
  // read a finding by.
  void Trace(std::uint8_t op) {
    static constexpr const char* kNames[] = {"pump",   "completion", "answer",     "drop answer", "own report",
                                             "again",  "ticks",      "lens fault",   "Start",       "Cancel",
                                             "unplug", "removals",   "replug",     "bad write",   "poll",
                                             "pump all"};
    std::fprintf(stderr, "step 0x%02X %-11s state %u phase %u packet %u/%u sending %d write in flight %d verdicts %zu; the lens took:",
                 op, kNames[op & 15], static_cast<unsigned>(update.State()), static_cast<unsigned>(update.Phase()),
                 static_cast<unsigned>(update.PacketIndex()), static_cast<unsigned>(update.TotalPackets()),
                 update.Sending() ? 1 : 0, update.WriteInFlight() ? 1 : 0, view.Verdicts().size());
    for (const sim::ReceivedReport& report : lens->ReceivedFrom(m_traced)) {
      std::fprintf(stderr, " 0x%02X", report.body[0]);
      m_traced = report.index + 1;
    }
    std::fprintf(stderr, "\n");
  }

  void Check(std::uint8_t op) {
    const unsigned state = update.State();
    const unsigned phase = update.Phase();
    const unsigned index = update.PacketIndex();
    const unsigned total = update.TotalPackets();
    FUZZ_CHECK(state == CLensUpdate::TRANSFER_IDLE || state == CLensUpdate::TRANSFER_SENDING ||
                   state == CLensUpdate::TRANSFER_FINISHING || state == CLensUpdate::TRANSFER_DONE,
               "state %u after step 0x%02X", state, op);
    FUZZ_CHECK(phase <= CLensUpdate::PHASE_FINISH, "phase %u after step 0x%02X", phase, op);
    FUZZ_CHECK(state != CLensUpdate::TRANSFER_FINISHING || phase == CLensUpdate::PHASE_FINISH,
               "finishing in phase %u after step 0x%02X", phase, op);
    FUZZ_CHECK(!update.Sending() || state == CLensUpdate::TRANSFER_SENDING,
               "sending in state %u after step 0x%02X", state, op);
    FUZZ_CHECK(index <= total, "packet index %u of %u after step 0x%02X", index, total, op);

    const std::vector<Recorder::Verdict> verdicts = view.Verdicts();
    FUZZ_CHECK(m_started || verdicts.empty(), "a verdict (%s) without a Start", VerdictName(verdicts.front().verdict));
    if (!m_started || verdicts.size() == m_verdictsAtStart) {
      for (const sim::ReceivedReport& report : lens->ReceivedFrom(m_checkedReports)) {
        m_checkedReports = report.index + 1;
        if (report.body[0] == CMD_START) m_lastStart = report.index;
      }
      return;
    }
    FUZZ_CHECK(verdicts.size() == m_verdictsAtStart + 1, "one Start gave %zu verdicts, %s then %s, by step 0x%02X",
               verdicts.size() - m_verdictsAtStart, VerdictName(verdicts[m_verdictsAtStart].verdict),
               VerdictName(verdicts.back().verdict), op);

    // Reports the lens took since the last check: after a verdict only
    // identity queries; and where its latest transfer began.
    const Recorder::Verdict verdict = verdicts.back();
    for (const sim::ReceivedReport& report : lens->ReceivedFrom(m_checkedReports)) {
      m_checkedReports = report.index + 1;
      if (report.body[0] == CMD_START) m_lastStart = report.index;
      FUZZ_CHECK(report.index < verdict.lensReports || report.body[0] == CMD_GET_INFO,
                 "after the verdict (%s) the lens was sent report 0x%02X (packet %u), by step 0x%02X",
                 VerdictName(verdict.verdict), report.body[0], report.body.U16(2), op);
    }

    // The lens's word is the verdict: only an answer to the finishing report
    // gives one, and its byte 1 says which.
    if (verdict.verdict == V::kSuccess || verdict.verdict == V::kFailure) {
      FUZZ_CHECK(verdict.by, "%s given by no report, by step 0x%02X", VerdictName(verdict.verdict), op);
      const Recorder::Delivery& by = *verdict.by;
      FUZZ_CHECK(by.verdictAwaited, "%s given by report 0x%02X that came before the verdict was awaited",
                 VerdictName(verdict.verdict), by.body[0]);
      FUZZ_CHECK(by.body[0] != CMD_GET_INFO && by.body[0] != CMD_START && by.body[0] != CMD_DATA,
                 "%s given by report 0x%02X (%s), which answers no finishing report", VerdictName(verdict.verdict),
                 by.body[0], by.fromLens ? "the lens's" : "the input's");
      FUZZ_CHECK(!by.fromLens || by.body[0] == CMD_FINISH, "%s given by the lens's report 0x%02X",
                 VerdictName(verdict.verdict), by.body[0]);
      FUZZ_CHECK((verdict.verdict == V::kSuccess) == (by.body[1] == 1), "%s given by a report whose byte 1 is %u",
                 VerdictName(verdict.verdict), by.body[1]);
    }

    // A lens that restarted after the start report of its latest transfer
    // lost that transfer: what follows may well be refused.
    if (!m_lastStart || m_restartedAt > *m_lastStart) return;
    const sim::TransferState transfer = lens->Transfer();
    FUZZ_CHECK(transfer.fault.empty(), "the lens, never restarted, saw a broken stream: %s (verdict %s)",
               transfer.fault.c_str(), VerdictName(verdict.verdict));
    // Whoever gave it, a success never comes before the lens has the whole image.
    if (verdict.verdict == V::kSuccess) {
      FUZZ_CHECK(transfer.dataReports == transfer.totalReports && lens->Payload() == m_payload,
                 "success, but the lens %s (%u of %u data reports)",
                 transfer.dataReports == transfer.totalReports ? "holds another payload" : "lacks data reports",
                 static_cast<unsigned>(transfer.dataReports), static_cast<unsigned>(transfer.totalReports));
    }
  }

  std::vector<std::uint8_t> m_payload;
  std::vector<std::uint8_t> m_last;
  std::vector<std::string> m_removed;
  const bool m_trace = std::getenv("VANTREL_FUZZ_TRACE") != nullptr;
  std::size_t m_traced = 0;
  bool m_workers = false;  // the link is open and this thread plays its workers
  bool m_away = false;
  bool m_started = false;
  std::size_t m_verdictsAtStart = 0;
  std::size_t m_restartedAt = 0;  // the lens's report count when it last came back
  std::size_t m_checkedReports = 0;
  std::optional<std::size_t> m_lastStart;  // record index of the latest start report
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(data, size);
  Rig rig(kPayloadSizes[script.Byte() % kPayloadSizes.size()]);
  rig.Begin();
  rig.Run(script);
  return 0;
}
