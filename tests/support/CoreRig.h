#pragma once
// One update core (no window) over a simulated lens on a virtual bus, with a
// view that records every text and event in order. The test is the owner:
// Tick() runs the tick handlers as the owner's timers would, in virtual time,
// and hands over the removals the HID system reported; the device link's
// workers are real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/hid/sim/SimHidSystem.h"
#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "support/TempFiles.h"
#include "support/Wait.h"
#include "update/FirmwarePacker.h"
#include "update/LensUpdate.h"

namespace testsupport {

// Records what an update shows, from any thread, in the order it was shown.
class RecordingView : public CLensUpdateView {
 public:
  struct Entry {
    std::string what;  // "device", "info", "path", "status", "pos", "message", "pause"
    std::string value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void ShowDeviceLine(const std::string& text) override { Add("device", text); }
  void ShowFirmwareInfo(const std::string& text) override { Add("info", text); }
  void ShowFirmwarePath(const std::string& text) override { Add("path", text); }
  void ShowStatus(const std::string& text) override { Add("status", text); }
  void ShowProgress(int position) override { Add("pos", std::to_string(position)); }
  void ShowMessage(const std::string& text) override { Add("message", text); }
  void Pause(unsigned milliseconds) override { Add("pause", std::to_string(milliseconds)); }

  void OnIdentified(const LensIdentity& lens) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    identified = lens;
  }
  struct Refusal {
    FirmwareCheck check;
    std::string text, why;
  };
  void OnFileRefused(FirmwareCheck check, const std::string& text, const std::string& why) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    refusals.push_back({check, text, why});
  }
  void OnVerdict(UpdateVerdict verdict, const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    verdicts.emplace_back(verdict, text);
  }
  void OnVersionConfirmed(std::uint16_t before, std::uint16_t now, bool matchesFile) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    versionsBack.push_back({before, now, matchesFile});
  }
  void OnLinkClosed() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++linkClosures;
  }
  void OnLensInaccessible(const std::string& explanation) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    explanations.push_back(explanation);
  }
  std::vector<std::string> Explanations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return explanations;
  }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  // The texts of one kind, in order.
  std::vector<std::string> Shown(const std::string& what) const {
    std::vector<std::string> values;
    for (const Entry& e : Entries()) {
      if (e.what == what) values.push_back(e.value);
    }
    return values;
  }
  std::string Last(const std::string& what) const {
    const auto values = Shown(what);
    return values.empty() ? std::string() : values.back();
  }
  std::vector<std::pair<UpdateVerdict, std::string>> Verdicts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return verdicts;
  }
  std::optional<LensIdentity> Identified() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return identified;
  }
  std::vector<Refusal> Refusals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return refusals;
  }
  int LinkClosures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return linkClosures;
  }
  struct VersionBack {
    std::uint16_t before = 0;
    std::uint16_t now = 0;
    bool matchesFile = false;
    friend bool operator==(const VersionBack&, const VersionBack&) = default;
  };
  // What the lens said it runs after each successful update, once back.
  std::vector<VersionBack> VersionsBack() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return versionsBack;
  }

 private:
  void Add(const char* what, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back({what, value});
  }

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::optional<LensIdentity> identified;
  std::vector<Refusal> refusals;
  std::vector<std::pair<UpdateVerdict, std::string>> verdicts;
  int linkClosures = 0;
  std::vector<std::string> explanations;
  std::vector<VersionBack> versionsBack;
};

// The write-done passes the update has handled, passed on to a test that
// acts at a given point of a transfer.
class PassHook : public CLinkPassObserver {
 public:
  void Set(std::function<void()> onWriteDone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onWriteDone = std::move(onWriteDone);
  }
  void OnWriteDoneHandled(bool /*endedWrite*/) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      hook = m_onWriteDone;
    }
    if (hook) hook();
  }

 private:
  std::mutex m_mutex;
  std::function<void()> m_onWriteDone;
};

class CoreRig {
 public:
  // `wrap`, when given, makes what stands between the update and the
  // simulated bus's HID system: a test's watch on the calls.
  using Wrap = std::function<std::unique_ptr<hid::HidSystem>(hid::HidSystem&)>;
  explicit CoreRig(std::shared_ptr<sim::SimLens> lensOnBus = std::make_shared<sim::SimLens>(), const Wrap& wrap = {})
      : lens(std::move(lensOnBus)),
        link(wrap ? wrap(hidSystem) : nullptr),
        update(link ? *link : hidSystem, view, LensUpdateSettings{.linkObserver = &passHook}) {
    update.ConfigureDeviceLink();
    update.RunDueTicks(m_now);  // the owner's timers start with the rig
  }
  ~CoreRig() { update.ShutDownLink(); }
  CoreRig(const CoreRig&) = delete;
  CoreRig& operator=(const CoreRig&) = delete;

  // Runs the owner's timers for `ms` of virtual time, 10 ms at a step; the
  // removals heard so far go to the removal watch first.
  void Tick(unsigned ms) {
    for (unsigned step = 0; step < ms; step += 10) {
      m_now += std::chrono::milliseconds(10);
      update.RunDueTicks(m_now);
    }
  }
  // The owner's timers, run at most as fast as real time passes (a slow
  // machine slows them down, as it would a window's), and the removals heard.
  void Pump() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPump >= std::chrono::milliseconds(10)) {
      m_lastPump = now;
      Tick(10);
    }
    update.RunDueTicks(m_now);
  }
  // Waits in real time for the workers, running the owner's timers meanwhile
  // only when `ticking`; the removals heard are handed over either way.
  bool WaitUntil(const std::function<bool()>& condition, bool ticking = false) {
    m_lastPump = std::chrono::steady_clock::now();
    return WaitFor(condition, std::chrono::seconds(20), [&] {
      if (ticking) {
        Pump();
      } else {
        update.RunDueTicks(m_now);
      }
    });
  }

  // Plugs the lens in, lets the poll open it and waits for its identity and
  // for the write-done worker to have handled the query's completion.
  void ConnectAndIdentify() {
    bus.Plug(lens);
    Tick(100);
    ASSERT_TRUE(update.Connected());
    ASSERT_TRUE(WaitUntil([&] { return view.Identified().has_value() && update.LinkSettled(); }));
  }

  // A valid image of `payload` bytes for the lens's model, loaded as Browse does.
  std::vector<std::uint8_t> LoadImage(std::size_t size, std::uint32_t seed = 7) {
    std::vector<std::uint8_t> payload(size);
    std::mt19937 random(seed);
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    update.SetFirmwarePath(m_files.Write(PackFirmwareImage("0.3", "QD431C", "10.05", payload)));
    return payload;
  }

  sim::SimBus bus;
  hid::SimHidSystem hidSystem{bus};
  std::shared_ptr<sim::SimLens> lens;
  RecordingView view;
  PassHook passHook;
  std::unique_ptr<hid::HidSystem> link;
  CLensUpdate update;

 private:
  CLensUpdate::Clock::time_point m_now{};
  std::chrono::steady_clock::time_point m_lastPump = std::chrono::steady_clock::now();
  TempFiles m_files;
};

}  // namespace testsupport
