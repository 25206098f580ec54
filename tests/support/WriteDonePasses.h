#pragma once
// Counts an update's write-done passes, each once it has run. The device link
// clears its busy flag before the pass, so the flag cannot tell a test that
// the worker has handled a write's completion; a pass still to come would be
// taken for the completion of whatever the test does next.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "sim/SimLens.h"
#include "update/LensUpdate.h"

namespace testsupport {

class WriteDonePasses {
 public:
  // Routes the update's write completions through the count; the link must
  // already be configured. `lens` is the rig's own pointer, which a test may
  // point at another lens before it plugs one in.
  WriteDonePasses(CLensUpdate& update, const std::shared_ptr<sim::SimLens>& lens)
      : m_context(update.m_device.m_pCallbackContext), m_lens(lens) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Counts()[m_context] = 0;
    }
    update.m_device.m_pWriteDoneCallback = &Counted;
    Restart();
  }
  // Only once the link's workers are gone.
  ~WriteDonePasses() {
    std::lock_guard<std::mutex> lock(Mutex());
    Counts().erase(m_context);
  }
  WriteDonePasses(const WriteDonePasses&) = delete;
  WriteDonePasses& operator=(const WriteDonePasses&) = delete;

  // Counts from here: a close's own pass, with no report, must not stand in
  // for a report taken later.
  void Restart() {
    m_passesBefore = Total();
    m_reportsBefore = m_lens->ReportsReceived();
  }
  std::size_t Passes() const { return Total() - m_passesBefore; }
  std::size_t Reports() const { return m_lens->ReportsReceived() - m_reportsBefore; }
  // Whether the worker has handled the completion of every report the lens took.
  bool Settled() const { return Passes() >= Reports(); }

 private:
  std::size_t Total() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Counts()[m_context];
  }
  static void Counted(void* context) {
    CLensUpdate::OnWriteDone(context);
    std::lock_guard<std::mutex> lock(Mutex());
    if (const auto it = Counts().find(context); it != Counts().end()) ++it->second;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<const void*, std::size_t>& Counts() {
    static std::map<const void*, std::size_t> counts;
    return counts;
  }

  const void* m_context;
  const std::shared_ptr<sim::SimLens>& m_lens;
  std::size_t m_passesBefore = 0;
  std::size_t m_reportsBefore = 0;
};

}  // namespace testsupport
