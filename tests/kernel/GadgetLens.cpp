// gadget-lens: the lens's side of a firmware update, played on the device
// side of a USB HID gadget (/dev/hidgN in the kernel rig), so that the host's
// tools talk to it through the kernel's real USB and HID stack.
//
// It answers as a lens in its firmware-update mode does: the identity query
// with its firmware version, the start report, the last report of every
// block and the finishing report with a verdict. It checks the checksum of
// every report, the announced geometry and each data report's index,
// reassembles the payload, and prints what it received and its CRC-32; with
// --out it writes the payload to a file. The report layout and checksum are
// written out here from the lens's point of view, independently of the
// host's code, so that a mistake on one side is not repeated on the other.
//
//   gadget-lens --node /dev/hidg0 [options]
//     --version HEX              firmware version in the identity answer (0x0105)
//     --out FILE                 write the payload of each transfer there
//     --ready FILE               create FILE once the node is open
//     --fail                     answer the finishing report with FAIL (0)
//     --drop-block N             leave block N (from 0) of the first transfer unanswered
//     --after-block N CMD        once block N (from 0) of the first transfer is
//                                answered, close the node and run CMD (e.g. "gadget
//                                unplug --name a", the lens pulled off while the host
//                                sends); go on serving if the node is there again,
//                                otherwise end
//     --restart-before-verdict CMD
//                                on the finishing report, answer nothing: run CMD
//                                (e.g. "gadget unplug --name a && gadget replug
//                                --name a"), open the node again and go on serving
//     --stray-before-verdict BYTE1
//                                just before the verdict, send a sealed report that
//                                looks like an identity answer (command 0x05) with
//                                BYTE1 in byte 1, where the verdict carries its answer
//     --hold-verdict FILE        on the finishing report, create FILE and hold the
//                                verdict back until FILE is removed, answering
//                                identity queries meanwhile (another program's
//                                `list`, say)
//     --restart-after-verdict    after a good verdict, restart as the lens does:
//                                half a second later leave the bus (the gadget's
//                                controller let go), come back on the same
//                                controller half a second after that, and answer
//                                the identity query with the finishing report's
//                                version; a transfer ends only once it has
//                                answered the identity query after the restart
//     --version-after X.YY       ... with this version instead ("1.05": 0x0105)
//     --transfers N              end after N transfers (default 1; 0: serve
//                                identity queries until the idle time-out)
//     --idle SECONDS             give up after this long without a report (60)
//
// Exit status: 0 every transfer ended and every check held (a verdict asked
// for with --fail included); 1 a check failed (the lens refused the image for
// a reason of its own: said on stderr); 2 bad command line or the node cannot
// be used; 3 the idle time ran out before the transfers were done (with
// --transfers 0: the normal end); 4 the node was gone after the --after-block
// command (the lens stayed unplugged).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReport = 64;
constexpr std::uint8_t kInfo = 0x05, kStart = 0x55, kData = 0x5A, kFinish = 0x02;
constexpr std::uint16_t kBlockBytes = 1024;
constexpr std::uint16_t kReportsPerBlock = 19;
constexpr std::size_t kDataBytes = 56;        // payload bytes in a data report
constexpr std::size_t kLastDataBytes = 16;    // ... in the last one of a block (18 x 56 + 16 = 1024)

using Report = std::uint8_t[kReport];

std::uint16_t U16(const Report r, std::size_t at) { return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8); }
std::uint32_t U32(const Report r, std::size_t at) {
  return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
         static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}
void PutU16(Report r, std::size_t at, std::uint16_t v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The report's seal: bytes 0 to 59 as fifteen little-endian words through
// CRC-32 (polynomial 0x04C11DB7, start 0xFFFFFFFF, top bit first, nothing
// reflected or inverted), stored little-endian in bytes 60 to 63.
std::uint32_t Seal(const Report r) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t w = 0; w < 15; ++w) {
    crc ^= U32(r, w * 4);
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}
bool SealHolds(const Report r) { return Seal(r) == U32(r, 60); }

// The everyday CRC-32 of the payload, to compare with other tools' figures.
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

struct Options {
  std::string node;
  std::uint16_t version = 0x0105;
  std::string out;
  std::string ready;
  bool fail = false;
  long dropBlock = -1;
  long afterBlock = -1;
  std::string afterBlockCommand;
  std::string restart;
  long stray = -1;  // byte 1 of the stray report; -1: none
  std::string holdVerdict;
  bool restartAfterVerdict = false;
  long versionAfter = -1;  // -1: the finishing report's
  long transfers = 1;
  long idleSeconds = 60;
};

struct Transfer {
  bool active = false;
  std::uint32_t length = 0;
  std::uint16_t total = 0;     // data reports announced
  std::uint16_t received = 0;  // data reports taken
  std::vector<std::uint8_t> image;
  std::string fault;  // the first reason to refuse the image
  // When the start report came: the transfer's time as the lens sees it,
  // without the host's start-up.
  std::chrono::steady_clock::time_point began;
};

class Lens {
 public:
  explicit Lens(Options options) : m_o(std::move(options)) {}

  int Run() {
    if (!Open()) return 2;
    if (!m_o.ready.empty()) {
      if (FILE* f = std::fopen(m_o.ready.c_str(), "w")) std::fclose(f);
    }
    auto idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(m_o.idleSeconds);
    for (;;) {
      if (m_holding && !Exists(m_o.holdVerdict)) {
        m_holding = false;
        std::printf("%s: %s removed: the verdict goes out\n", Name(), m_o.holdVerdict.c_str());
        std::fflush(stdout);
        SendVerdict(m_heldVerdict);
      }
      if (!m_holding && !m_backAwaitsQuery && m_o.transfers > 0 && m_done >= m_o.transfers) {
        return m_failedCheck ? 1 : 0;
      }
      if (m_gone) return 4;
      // While the verdict is held, the wait for a report ends often enough to
      // see the file go.
      const auto now = std::chrono::steady_clock::now();
      const auto until = m_holding ? std::min(idleEnd, now + std::chrono::milliseconds(10)) : idleEnd;
      Report r;
      const int got = Read(r, until);
      if (got == 0 && std::chrono::steady_clock::now() < idleEnd) continue;
      if (got == 0) {
        // What came before the silence tells a lost answer from a lost report.
        std::fprintf(stderr,
                     "%s: no report for %ld s; %ld of %ld transfers done%s; %ld reports taken, %ld start reports, "
                     "%u data reports in the last transfer\n",
                     Name(), m_o.idleSeconds, m_done, m_o.transfers, m_holding ? ", the last verdict still held" : "",
                     m_reports, m_started, static_cast<unsigned>(m_t.received));
        return 3;
      }
      if (got < 0) return 2;
      idleEnd = std::chrono::steady_clock::now() + std::chrono::seconds(m_o.idleSeconds);
      Take(r);
    }
  }

 private:
  const char* Name() const { return m_o.node.c_str(); }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool Open() {
    // Non-blocking, so that neither a read nor an answer can hang on a host that went away.
    m_fd = ::open(m_o.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) std::fprintf(stderr, "%s: cannot open: %s\n", Name(), std::strerror(errno));
    return m_fd >= 0;
  }

  // 1: a report; 0: none came by the deadline; -1: the node failed.
  int Read(Report r, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{m_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return 0;
      const ssize_t n = ::read(m_fd, r, kReport);
      if (n == static_cast<ssize_t>(kReport)) return 1;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The host side went away (an unplug): reports come again once it is back.
      if (n < 0 && (errno == ESHUTDOWN || errno == ENODEV || errno == EIO)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n >= 0) {
        std::fprintf(stderr, "%s: a report of %zd bytes, not %zu\n", Name(), n, kReport);
        continue;
      }
      std::fprintf(stderr, "%s: read failed: %s\n", Name(), std::strerror(errno));
      return -1;
    }
  }

  void Answer(Report r) {
    const std::uint32_t seal = Seal(r);
    for (int i = 0; i < 4; ++i) r[60 + i] = static_cast<std::uint8_t>(seal >> (8 * i));
    for (int attempt = 0; attempt < 500; ++attempt) {
      const ssize_t n = ::write(m_fd, r, kReport);
      if (n == static_cast<ssize_t>(kReport)) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd p{m_fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    std::fprintf(stderr, "%s: an answer (command 0x%02X) could not be sent: %s\n", Name(), r[0], std::strerror(errno));
  }

  void Refuse(const std::string& why) {
    if (m_t.fault.empty()) m_t.fault = why;
    std::fprintf(stderr, "%s: %s\n", Name(), why.c_str());
  }

  void Take(const Report r) {
    const bool sealed = SealHolds(r);
    if (!sealed) {
      // Inside a transfer it stands in for the next data report, so that the
      // block is still answered and the verdict reports the damage.
      if (m_t.active) {
        Refuse("report " + std::to_string(m_reports) + " (data report " + std::to_string(m_t.received) +
               ") has a bad checksum");
        if (m_t.received < m_t.total) TakeData(r, false);
      } else {
        std::fprintf(stderr, "%s: report %ld has a bad checksum\n", Name(), m_reports);
      }
      ++m_reports;
      return;
    }
    ++m_reports;
    Report a = {};
    switch (r[0]) {
      case kInfo:
        a[0] = kInfo;
        PutU16(a, 2, m_o.version);
        Answer(a);
        if (m_backAwaitsQuery) {
          std::printf("%s: back from the restart, said version 0x%04X\n", Name(), m_o.version);
          std::fflush(stdout);
          m_backAwaitsQuery = false;
        }
        break;
      case kStart: {
        ++m_started;
        m_t = Transfer{};
        m_t.active = true;
        m_t.began = std::chrono::steady_clock::now();
        m_t.total = U16(r, 2);
        m_t.length = U32(r, 4);
        const std::uint32_t blocks = (m_t.length + kBlockBytes - 1) / kBlockBytes;
        if (U16(r, 8) != kBlockBytes) Refuse("block size " + std::to_string(U16(r, 8)) + " announced");
        if (U16(r, 10) != kReportsPerBlock) Refuse(std::to_string(U16(r, 10)) + " reports per block announced");
        if (m_t.total != blocks * kReportsPerBlock) {
          Refuse(std::to_string(m_t.total) + " data reports announced for " + std::to_string(m_t.length) + " bytes");
        }
        m_t.image.assign(static_cast<std::size_t>(blocks) * kBlockBytes, 0);
        a[0] = kStart;
        a[1] = m_t.fault.empty() ? 1 : 0;
        Answer(a);
        break;
      }
      case kData:
        if (m_t.active) TakeData(r, true);  // data outside a transfer gets no answer
        break;
      case kFinish:
        Finish(r);
        break;
      default:
        std::fprintf(stderr, "%s: report %ld has the unknown command 0x%02X\n", Name(), m_reports - 1, r[0]);
        break;
    }
  }

  void TakeData(const Report r, bool sealed) {
    const std::uint16_t n = m_t.received++;
    if (n >= m_t.total) {
      Refuse("data report " + std::to_string(n) + " arrived, only " + std::to_string(m_t.total) + " announced");
    } else if (sealed) {
      if (U16(r, 2) != n) Refuse("data report " + std::to_string(n) + " carried index " + std::to_string(U16(r, 2)));
      const std::size_t inBlock = n % kReportsPerBlock;
      const std::size_t at = (n / kReportsPerBlock) * kBlockBytes + kDataBytes * inBlock;
      const std::size_t count = inBlock + 1 == kReportsPerBlock ? kLastDataBytes : kDataBytes;
      if (at + count <= m_t.image.size()) std::memcpy(m_t.image.data() + at, r + 4, count);
    }
    if (m_t.received % kReportsPerBlock != 0) return;
    const long block = m_t.received / kReportsPerBlock - 1;
    // The first transfer started, not the first one finished: a transfer
    // left hanging never finishes, and the host's next attempt must go through.
    const bool first = m_started == 1;
    if (block == m_o.dropBlock && first) {
      std::printf("%s: block %ld left unanswered, as asked\n", Name(), block);
      std::fflush(stdout);
      return;
    }
    Report a = {};
    a[0] = kData;
    a[1] = 1;
    PutU16(a, 2, m_t.received);
    Answer(a);
    if (block == m_o.afterBlock && first) RunAfterBlock(block);
  }

  // The host goes on sending the next block meanwhile; whatever of it the
  // gadget holds is lost with the unplug, as on a pulled cable.
  void RunAfterBlock(long block) {
    std::printf("%s: block %ld answered, running \"%s\"\n", Name(), block, m_o.afterBlockCommand.c_str());
    std::fflush(stdout);
    ::close(m_fd);
    m_fd = -1;
    if (std::system(m_o.afterBlockCommand.c_str()) != 0) {
      std::fprintf(stderr, "%s: \"%s\" failed\n", Name(), m_o.afterBlockCommand.c_str());
    }
    // The gadget's node goes with an unplug and is back once a replug has returned.
    if (!Exists(m_o.node)) {
      std::printf("%s: the node is gone: the lens stays unplugged\n", Name());
      std::fflush(stdout);
      m_gone = true;
      return;
    }
    if (!Open()) {
      m_gone = true;
      return;
    }
    std::printf("%s: the node is back: serving again\n", Name());
    std::fflush(stdout);
  }

  void Finish(const Report r) {
    if (!m_t.active) {
      Refuse("a finishing report without a start report");
    } else if (m_t.received != m_t.total) {
      Refuse("finished after " + std::to_string(m_t.received) + " of " + std::to_string(m_t.total) + " data reports");
    }
    m_t.active = false;
    if (!m_t.fault.empty()) m_failedCheck = true;
    m_versionAfter = m_o.versionAfter >= 0 ? static_cast<std::uint16_t>(m_o.versionAfter) : U16(r, 2);
    std::vector<std::uint8_t> payload(m_t.image.begin(),
                                      m_t.image.begin() + std::min<std::size_t>(m_t.length, m_t.image.size()));
    const std::uint8_t verdict = (m_t.fault.empty() && !m_o.fail) ? 1 : 0;
    const bool restart = !m_o.restart.empty();
    const bool hold = !restart && !m_o.holdVerdict.empty();
    const double seconds =
        m_t.began == std::chrono::steady_clock::time_point{}
            ? 0.0
            : std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t.began).count();
    std::printf("%s: transfer %ld: %zu bytes in %zu blocks, crc32 0x%08X, version 0x%04X, %s; %.3f s from the start "
                "report to the finishing report\n",
                Name(), m_done + 1, payload.size(), m_t.image.size() / kBlockBytes, Crc32(payload), U16(r, 2),
                restart ? "restarting before the verdict" : verdict == 1 ? "verdict 1 (success)" : "verdict 0 (FAIL)",
                seconds);
    if (hold) std::printf("%s: the verdict is held until %s is removed\n", Name(), m_o.holdVerdict.c_str());
    std::fflush(stdout);
    if (!m_o.out.empty()) {
      if (FILE* f = std::fopen(m_o.out.c_str(), "wb")) {
        if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), f);
        std::fclose(f);
      } else {
        std::fprintf(stderr, "%s: cannot write %s\n", Name(), m_o.out.c_str());
        m_failedCheck = true;
      }
    }
    ++m_done;
    if (restart) {
      ::close(m_fd);
      m_fd = -1;
      if (std::system(m_o.restart.c_str()) != 0) std::fprintf(stderr, "%s: \"%s\" failed\n", Name(), m_o.restart.c_str());
      // The node may be made anew by the restart; it is there again within a few seconds.
      for (int i = 0; i < 500 && m_fd < 0; ++i) {
        m_fd = ::open(m_o.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (m_fd < 0) std::fprintf(stderr, "%s: cannot open again: %s\n", Name(), std::strerror(errno));
      return;
    }
    if (hold) {
      // Created only now that the payload is written, so that whoever waits
      // for it finds the payload complete.
      if (FILE* f = std::fopen(m_o.holdVerdict.c_str(), "w")) {
        std::fclose(f);
      } else {
        std::fprintf(stderr, "%s: cannot create %s\n", Name(), m_o.holdVerdict.c_str());
        m_failedCheck = true;
      }
      m_holding = true;
      m_heldVerdict = verdict;
      return;
    }
    SendVerdict(verdict);
  }

  void SendVerdict(std::uint8_t verdict) {
    if (m_o.stray >= 0) {
      // The identity answer's command and a valid seal: only its place in
      // the exchange tells it from the verdict.
      Report s = {};
      s[0] = kInfo;
      s[1] = static_cast<std::uint8_t>(m_o.stray);
      PutU16(s, 2, m_o.version);
      Answer(s);
      std::printf("%s: a stray report 0x%02X 0x%02X sent before the verdict\n", Name(), s[0], s[1]);
      std::fflush(stdout);
    }
    Report a = {};
    a[0] = kFinish;
    a[1] = verdict;
    Answer(a);
    if (verdict == 1 && m_o.restartAfterVerdict) RestartAfterVerdict();
  }

  // The gadget's folder in configfs: the one whose HID function is this node.
  std::string GadgetFolder() const {
    struct stat st;
    if (::stat(m_o.node.c_str(), &st) != 0) return {};
    const std::string root = "/sys/kernel/config/usb_gadget";
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string folder = root + "/" + entry->d_name;
      unsigned major = 0, minor = 0;
      FILE* f = std::fopen((folder + "/functions/hid.usb0/dev").c_str(), "r");
      if (f == nullptr) continue;
      const bool read = std::fscanf(f, "%u:%u", &major, &minor) == 2;
      std::fclose(f);
      if (read && major == ::major(st.st_rdev) && minor == ::minor(st.st_rdev)) found = folder;
    }
    ::closedir(dir);
    return found;
  }

  static bool WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
  }

  // The verdict has gone out; the host takes it within a frame or two, and
  // a report still queued on a device that went away is dropped. Back on the
  // controller it had, the lens keeps its USB port, so the host knows it again.
  void RestartAfterVerdict() {
    const std::string folder = GadgetFolder();
    char udc[64] = {};
    if (FILE* f = folder.empty() ? nullptr : std::fopen((folder + "/UDC").c_str(), "r")) {
      if (std::fgets(udc, sizeof udc, f) == nullptr) udc[0] = 0;
      std::fclose(f);
    }
    udc[std::strcspn(udc, "\n")] = 0;
    if (udc[0] == 0) {
      std::fprintf(stderr, "%s: cannot restart: no gadget bound to a controller for this node\n", Name());
      m_failedCheck = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(m_fd);
    m_fd = -1;
    std::printf("%s: restarting after the verdict: off %s, back with version 0x%04X\n", Name(), udc, m_versionAfter);
    std::fflush(stdout);
    if (!WriteText(folder + "/UDC", "\n")) std::fprintf(stderr, "%s: cannot leave %s\n", Name(), udc);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!WriteText(folder + "/UDC", std::string(udc) + "\n")) std::fprintf(stderr, "%s: cannot come back on %s\n", Name(), udc);
    for (int i = 0; i < 500 && m_fd < 0; ++i) {
      m_fd = ::open(m_o.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (m_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_fd < 0) {
      std::fprintf(stderr, "%s: cannot open again: %s\n", Name(), std::strerror(errno));
      m_gone = true;
      return;
    }
    m_o.version = m_versionAfter;
    m_backAwaitsQuery = true;
  }

  Options m_o;
  int m_fd = -1;
  long m_reports = 0;  // reports taken, from 0
  long m_done = 0;     // transfers finished
  long m_started = 0;  // start reports taken
  bool m_gone = false;  // the node went away for good
  bool m_holding = false;  // a verdict waits for --hold-verdict's file to go
  std::uint8_t m_heldVerdict = 0;
  std::uint16_t m_versionAfter = 0;  // what the lens runs once it has restarted
  bool m_backAwaitsQuery = false;    // restarted, and not yet asked who it is
  bool m_failedCheck = false;
  Transfer m_t;
};

int Usage(const char* why) {
  std::fprintf(stderr, "gadget-lens: %s\nusage: gadget-lens --node /dev/hidgN [--version HEX] [--out FILE] [--ready FILE] "
                       "[--fail] [--drop-block N] [--after-block N CMD] [--restart-before-verdict CMD] "
                       "[--stray-before-verdict BYTE1] [--hold-verdict FILE] [--restart-after-verdict] "
                       "[--version-after X.YY] [--transfers N] [--idle SECONDS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const auto number = [&](long& into, int base) {
      const char* text = value();
      char* end = nullptr;
      if (text != nullptr) into = std::strtol(text, &end, base);
      return text != nullptr && *text != 0 && *end == 0;
    };
    long version = 0;
    bool ok = true;
    if (arg == "--node") {
      const char* v = value();
      ok = v != nullptr;
      if (ok) o.node = v;
    } else if (arg == "--version") {
      ok = number(version, 16) && version >= 0 && version <= 0xFFFF;
      o.version = static_cast<std::uint16_t>(version);
    } else if (arg == "--out" || arg == "--ready" || arg == "--restart-before-verdict" || arg == "--hold-verdict") {
      const char* v = value();
      ok = v != nullptr;
      std::string& into = arg == "--out"            ? o.out
                          : arg == "--ready"        ? o.ready
                          : arg == "--hold-verdict" ? o.holdVerdict
                                                    : o.restart;
      if (ok) into = v;
    } else if (arg == "--fail") {
      o.fail = true;
    } else if (arg == "--restart-after-verdict") {
      o.restartAfterVerdict = true;
    } else if (arg == "--version-after") {
      // As the device line writes it: each part the version's byte in hexadecimal.
      const char* text = value();
      const char* dot = text != nullptr ? std::strchr(text, '.') : nullptr;
      char* end = nullptr;
      const long major = dot != nullptr ? std::strtol(text, &end, 16) : -1;
      ok = dot != nullptr && end == dot && dot != text && major >= 0 && major <= 0xFF;
      const long minor = ok ? std::strtol(dot + 1, &end, 16) : -1;
      ok = ok && *end == 0 && end != dot + 1 && minor >= 0 && minor <= 0xFF;
      o.versionAfter = major << 8 | minor;
    } else if (arg == "--drop-block") {
      ok = number(o.dropBlock, 10) && o.dropBlock >= 0;
    } else if (arg == "--after-block") {
      ok = number(o.afterBlock, 10) && o.afterBlock >= 0;
      const char* v = ok ? value() : nullptr;
      ok = v != nullptr;
      if (ok) o.afterBlockCommand = v;
    } else if (arg == "--stray-before-verdict") {
      ok = number(o.stray, 0) && o.stray >= 0 && o.stray <= 0xFF;
    } else if (arg == "--transfers") {
      ok = number(o.transfers, 10) && o.transfers >= 0;
    } else if (arg == "--idle") {
      ok = number(o.idleSeconds, 10) && o.idleSeconds > 0;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
    if (!ok) return Usage((arg + " needs a valid value").c_str());
  }
  if (o.node.empty()) return Usage("--node is missing");
  return Lens(o).Run();
}
