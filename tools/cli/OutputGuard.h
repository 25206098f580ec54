#pragma once
// Output whose reader may go away: `vantrel-flash update ... | head -3`, or
// the terminal of a dropped SSH session. An update must not stop for it, so
// the guard passes output on while it can be written and quietly drops it
// from the first write that fails.
#include <atomic>
#include <functional>
#include <ostream>
#include <streambuf>

namespace cli {

class OutputGuard final : public std::streambuf {
 public:
  // Puts itself between `stream` and its buffer until destroyed. `onLost`
  // runs once, on the thread whose write failed first.
  OutputGuard(std::ostream& stream, std::function<void()> onLost);
  ~OutputGuard() override;
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

  // A write has failed: everything since was dropped.
  bool Lost() const { return m_lost; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void Lose();

  std::ostream& m_stream;
  std::streambuf* m_target;
  std::function<void()> m_onLost;
  std::atomic<bool> m_lost{false};
};

}  // namespace cli
