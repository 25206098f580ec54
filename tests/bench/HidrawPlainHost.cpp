// hidraw-plain-host: the least a host can do to send a firmware image to the
// lens over hidraw, as a yardstick for the updater's own cost per report. One
// thread, one blocking node: the start report, every data report, the
// finishing report, each a 65-byte write(); after the start report, the last
// report of each block and the finishing report, poll() and read() the
// 64-byte answer. Nothing else: no workers, no timers, no display.
//
//   hidraw-plain-host send NODE PAYLOAD_FILE [TAG VERSION]
//       sends the payload (TAG, the start report's model tag, default 0x56 'V';
//       VERSION, the finishing report's, default 0x1005) and prints how long
//       it took from opening the node to the verdict. Exit 0: verdict 1.
//   hidraw-plain-host send-workers NODE PAYLOAD_FILE [TICKS]
//       the same reports, in the updater's thread structure and nothing more:
//       a writer thread writes each report, a reader thread waits in poll()
//       on the node and hands each answer to the writer (one wake-up a
//       block), and the main thread wakes TICKS times a second (default 60,
//       as the updater's two tick timers do) while the transfer runs. What
//       this costs over `send` is the structure's, not the updater's code.
//   hidraw-plain-host time COMMAND [ARG...]
//       runs the command and prints its wall time and the processor time it
//       used (user + system, its threads and children included) on stderr
//       ("took 1.234 s, cpu 0.567 s"), for rigs whose shell cannot read a
//       finer clock; exits with its status.
//
// The reports are built as the updater builds them, byte for byte: the last
// data report of a block carries 16 new bytes and keeps the rest of the one
// before it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStart = 0x55, kData = 0x5A, kFinish = 0x02;
constexpr std::size_t kBlockBytes = 1024, kReportsPerBlock = 19, kDataBytes = 56;

void Put16(std::uint8_t* at, unsigned v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Bytes 0 to 59 of the body as fifteen little-endian words through CRC-32
// (0x04C11DB7, start all ones, top bit first, nothing reflected), stored
// little-endian in bytes 60 to 63. A byte at a time from a table, each word
// from its top byte down.
struct CrcTable {
  std::uint32_t entry[256];
  CrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      entry[i] = crc;
    }
  }
};

void Seal(const CrcTable& table, std::uint8_t* body) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (int w = 0; w < 15; ++w) {
    for (int b = 3; b >= 0; --b) crc = (crc << 8) ^ table.entry[(crc >> 24) ^ body[4 * w + b]];
  }
  for (int i = 0; i < 4; ++i) body[60 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

bool Send(int fd, const CrcTable& table, std::uint8_t* report) {  // report id 0, then the body
  Seal(table, report + 1);
  return ::write(fd, report, 65) == 65;
}

// The answer's first two bytes: command and result; -1 for none within 5 s.
int Answer(int fd) {
  pollfd p{fd, POLLIN, 0};
  std::uint8_t in[64];
  if (::poll(&p, 1, 5000) != 1 || ::read(fd, in, sizeof in) != 64) return -1;
  return in[0] << 8 | in[1];
}

// Where the sender gets the lens's answers: from the node on its own thread,
// or handed over by a reader thread.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual int Next(int fd) = 0;
};

class OwnRead : public AnswerSource {
 public:
  int Next(int fd) override { return Answer(fd); }
};

// The reader thread: always waiting in poll() on the node (and an eventfd
// that ends it), each answer handed to the writer under a lock.
class ReaderThread : public AnswerSource {
 public:
  explicit ReaderThread(int fd) : m_stop(::eventfd(0, EFD_CLOEXEC)), m_thread([this, fd] { Run(fd); }) {}
  ~ReaderThread() override {
    const std::uint64_t one = 1;
    (void)!::write(m_stop, &one, sizeof one);
    m_thread.join();
    ::close(m_stop);
  }
  int Next(int) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return !m_answers.empty(); })) return -1;
    const int answer = m_answers.front();
    m_answers.erase(m_answers.begin());
    return answer;
  }

 private:
  void Run(int fd) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      std::uint8_t in[64];
      if (!(p[0].revents & POLLIN) || ::read(fd, in, sizeof in) != 64) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(in[0] << 8 | in[1]);
      }
      m_changed.notify_one();
    }
  }

  const int m_stop;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int> m_answers;
  std::thread m_thread;
};

// The owner's ticks: a timed wait TICKS times a second until stopped.
class Ticker {
 public:
  explicit Ticker(unsigned perSecond) {
    if (perSecond == 0) return;
    m_thread = std::thread([this, perSecond] {
      const auto period = std::chrono::microseconds(1000000 / perSecond);
      std::unique_lock<std::mutex> lock(m_mutex);
      auto next = Clock::now() + period;
      while (!m_stop) {
        m_changed.wait_until(lock, next);
        next += period;
      }
    });
  }
  ~Ticker() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_one();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::thread m_thread;
};

int SendImage(const char* node, const char* payloadFile, unsigned tag, unsigned version, bool workers, unsigned ticks) {
  std::vector<std::uint8_t> payload;
  if (FILE* in = std::fopen(payloadFile, "rb")) {
    std::fseek(in, 0, SEEK_END);
    payload.resize(static_cast<std::size_t>(std::max(std::ftell(in), 0L)));
    std::rewind(in);
    if (std::fread(payload.data(), 1, payload.size(), in) != payload.size()) payload.clear();
    std::fclose(in);
  }
  if (payload.empty()) return std::fprintf(stderr, "cannot read %s\n", payloadFile), 2;
  const std::size_t blocks = (payload.size() + kBlockBytes - 1) / kBlockBytes;
  const std::size_t total = blocks * kReportsPerBlock;

  const Clock::time_point began = Clock::now();
  const CrcTable table;
  const int fd = ::open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::fprintf(stderr, "cannot open %s: %s\n", node, std::strerror(errno)), 2;
  const Ticker ticker(workers ? ticks : 0);
  OwnRead ownRead;
  std::unique_ptr<ReaderThread> reader;
  if (workers) reader = std::make_unique<ReaderThread>(fd);
  AnswerSource& answers = reader ? static_cast<AnswerSource&>(*reader) : ownRead;
  // The writer: this thread in `send`, a thread of its own with the workers.
  int status = 0;
  const auto transfer = [&] {
    std::uint8_t report[65] = {};
    std::uint8_t* const body = report + 1;
    body[0] = kStart;
    body[1] = static_cast<std::uint8_t>(tag);
    Put16(body + 2, static_cast<unsigned>(total));
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    Put16(body + 8, kBlockBytes);
    Put16(body + 10, kReportsPerBlock);
    if (!Send(fd, table, report) || answers.Next(fd) != (kStart << 8 | 1))
      return std::fprintf(stderr, "start refused\n"), 1;

    std::size_t offset = 0;  // within the block
    for (std::size_t index = 0; index < total; ++index) {
      body[0] = kData;
      Put16(body + 2, static_cast<unsigned>(index));
      const std::size_t blockStart = index / kReportsPerBlock * kBlockBytes;
      for (std::size_t i = 0; i < kDataBytes; ++i) {
        const std::size_t at = blockStart + offset;
        body[4 + i] = at < payload.size() ? payload[at] : 0xFF;
        if (++offset == kBlockBytes) {
          offset = 0;
          break;
        }
      }
      if (!Send(fd, table, report)) return std::fprintf(stderr, "write of data report %zu failed\n", index), 1;
      if ((index + 1) % kReportsPerBlock == 0 && answers.Next(fd) >> 8 != kData) {
        return std::fprintf(stderr, "block %zu not answered\n", index / kReportsPerBlock), 1;
      }
    }
    std::memset(report, 0, sizeof report);
    body[0] = kFinish;
    Put16(body + 2, version);
    body[4] = 6;
    const int verdict = Send(fd, table, report) ? answers.Next(fd) : -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("plain host%s: %zu reports in %.3f s, verdict %d\n", workers ? " (workers)" : "", total + 2, seconds,
                verdict & 0xFF);
    return verdict == (kFinish << 8 | 1) ? 0 : 1;
  };
  if (workers) {
    std::thread writer([&] { status = transfer(); });
    writer.join();
  } else {
    status = transfer();
  }
  reader.reset();
  ::close(fd);
  return status;
}

int Time(char** command) {
  const Clock::time_point began = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return 127;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(stderr, "took %.3f s, cpu %.3f s\n", std::chrono::duration<double>(Clock::now() - began).count(),
               seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "send") == 0) {
    const unsigned tag = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0)) : 'V';
    const unsigned version = argc > 5 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 0)) : 0x1005;
    return SendImage(argv[2], argv[3], tag, version, false, 0);
  }
  if (argc >= 4 && std::strcmp(argv[1], "send-workers") == 0) {
    const unsigned ticks = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0)) : 60;
    return SendImage(argv[2], argv[3], 'V', 0x1005, true, ticks);
  }
  if (argc >= 3 && std::strcmp(argv[1], "time") == 0) return Time(argv + 2);
  std::fprintf(stderr,
               "usage: hidraw-plain-host send NODE PAYLOAD [TAG VERSION] | send-workers NODE PAYLOAD [TICKS] |"
               " time COMMAND [ARG...]\n");
  return 2;
}
