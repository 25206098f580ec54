#pragma once
// Counts an update's write-done passes, each once it has run. The device link
// clears its busy flag before the pass, so the flag cannot tell a test that
// the worker has handled a write's completion; a pass still to come would be
// taken for the completion of whatever the test does next.
#include <cstddef>
#include <map>
#include <mutex>

#include "update/LensUpdate.h"

namespace testsupport {

class WriteDonePasses {
 public:
  // Routes the update's write completions through the count; the link must
  // already be configured.
  explicit WriteDonePasses(CLensUpdate& update) : m_context(update.m_device.m_pCallbackContext) {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Counts()[m_context] = 0;
    }
    update.m_device.m_pWriteDoneCallback = &Counted;
  }
  // Only once the link's workers are gone.
  ~WriteDonePasses() {
    std::lock_guard<std::mutex> lock(Mutex());
    Counts().erase(m_context);
  }
  WriteDonePasses(const WriteDonePasses&) = delete;
  WriteDonePasses& operator=(const WriteDonePasses&) = delete;

  std::size_t operator()() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Counts()[m_context];
  }

 private:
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
};

}  // namespace testsupport
