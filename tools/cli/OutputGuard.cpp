#include "tools/cli/OutputGuard.h"

#include <utility>

namespace cli {

OutputGuard::OutputGuard(std::ostream& stream, std::function<void()> onLost)
    : m_stream(stream), m_target(stream.rdbuf()), m_onLost(std::move(onLost)) {
  m_stream.rdbuf(this);
}

OutputGuard::~OutputGuard() {
  if (!m_lost && m_target != nullptr) m_target->pubsync();
  m_stream.rdbuf(m_target);
}

void OutputGuard::Lose() {
  if (m_lost.exchange(true)) return;
  if (m_onLost) m_onLost();
}

// Every call reports success: a stream that failed would go quiet for good,
// and a caller that checks it might stop what matters more than its output.
OutputGuard::int_type OutputGuard::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (!m_lost && (m_target == nullptr || traits_type::eq_int_type(m_target->sputc(traits_type::to_char_type(ch)),
                                                                  traits_type::eof()))) {
    Lose();
  }
  return ch;
}

std::streamsize OutputGuard::xsputn(const char* text, std::streamsize count) {
  if (!m_lost && (m_target == nullptr || m_target->sputn(text, count) != count)) Lose();
  return count;
}

int OutputGuard::sync() {
  // A buffered stream tells of a reader gone only when it flushes.
  if (!m_lost && (m_target == nullptr || m_target->pubsync() == -1)) Lose();
  return 0;
}

}  // namespace cli
