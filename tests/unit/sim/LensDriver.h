#pragma once
// Drives a device on the simulated bus the way the host does: one handle for
// reading, one for writing, sealed 65-byte reports, and transfer reports
// built in one work area that carries stale bytes from report to report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/SimBus.h"
#include "sim/SimLens.h"
#include "update/ReportFrame.h"

namespace simtest {

using namespace std::chrono_literals;

inline std::vector<uint8_t> ToReport(ReportBody body) {
  SealReport(body);
  std::vector<uint8_t> report(kReportSize);
  ReportBodyToOutput(body, report.data(), report.size());
  return report;
}

inline std::vector<uint8_t> MakePayload(std::size_t length) {
  std::vector<uint8_t> payload(length);
  for (std::size_t i = 0; i < length; ++i) {
    payload[i] = static_cast<uint8_t>(i * 7 + i / 256);
  }
  return payload;
}

// The whole report stream of a transfer, start and finish included. The work
// area is never cleared between start and data reports, so unwritten bytes
// carry whatever came before, as they do in the host.
inline std::vector<ReportBody> BuildTransfer(const std::vector<uint8_t>& payload,
                                             uint16_t version = 0x0203) {
  const std::size_t blocks = (payload.size() + 1023) / 1024;
  const auto total = static_cast<uint16_t>(blocks * 19);
  std::vector<ReportBody> stream;
  ReportBody work;
  work.bytes.fill(0xA5);
  work[0] = CMD_START;
  work[1] = 0x56;
  work.SetU16(2, total);
  work.SetU32(4, static_cast<uint32_t>(payload.size()));
  work.SetU16(8, 1024);
  work.SetU16(10, 19);
  stream.push_back(work);
  std::size_t offset = 0;
  for (uint16_t n = 0; n < total; ++n) {
    work[0] = CMD_DATA;
    work.SetU16(2, n);
    const std::size_t blockStart = (n / 19) * 1024;
    for (std::size_t i = 0; i < 56; ++i) {
      const std::size_t at = blockStart + offset;
      work[4 + i] = at < payload.size() ? payload[at] : 0xFF;
      if (++offset == 1024) {
        offset = 0;
        break;
      }
    }
    stream.push_back(work);
  }
  ReportBody finish;
  finish[0] = CMD_FINISH;
  finish.SetU16(2, version);
  finish[4] = 6;
  stream.push_back(finish);
  return stream;
}

class HostSide {
 public:
  HostSide(sim::SimBus& bus, const std::string& path) : bus_(bus) {
    read_ = bus.Open(path, sim::Access::Read).handle;
    write_ = bus.Open(path, sim::Access::Write).handle;
  }
  ~HostSide() {
    bus_.Close(read_);
    bus_.Close(write_);
  }
  HostSide(const HostSide&) = delete;
  HostSide& operator=(const HostSide&) = delete;

  sim::HandleId ReadHandle() const { return read_; }
  sim::HandleId WriteHandle() const { return write_; }

  sim::WriteTicket WriteRaw(const std::vector<uint8_t>& report) {
    return bus_.Write(write_, report.data(), report.size());
  }
  // Seals and writes; the write must finish at once.
  void Send(const ReportBody& body) {
    const auto ticket = WriteRaw(ToReport(body));
    ASSERT_TRUE(ticket->IsDone());
    ASSERT_EQ(ticket->Status(), sim::WriteStatus::Written);
  }

  // The next input report, if one comes within `timeout`.
  std::optional<std::vector<uint8_t>> ReadRaw(std::chrono::milliseconds timeout = 0ms) {
    std::vector<uint8_t> buffer(kReportSize + 8);
    const auto result = bus_.Read(read_, buffer.data(), buffer.size(), timeout);
    if (result.status != sim::ReadStatus::Ok) {
      return std::nullopt;
    }
    buffer.resize(result.length);
    return buffer;
  }
  // The next answer as a body; fails the test if it is not a whole report.
  std::optional<ReportBody> Answer(std::chrono::milliseconds timeout = 0ms) {
    const auto raw = ReadRaw(timeout);
    if (!raw) {
      return std::nullopt;
    }
    ReportBody body;
    EXPECT_EQ(raw->size(), kReportSize);
    EXPECT_EQ((*raw)[0], 0) << "report id";
    EXPECT_TRUE(ReportBodyFromInput(raw->data(), raw->size(), body));
    return body;
  }

 private:
  sim::SimBus& bus_;
  sim::HandleId read_ = sim::kInvalidHandle;
  sim::HandleId write_ = sim::kInvalidHandle;
};

// Sends the stream, checking that answers come exactly where the protocol
// puts them (after the start report, every 19th data report and the finish)
// and nowhere else. Returns the finish answer.
inline std::optional<ReportBody> RunTransfer(HostSide& host,
                                             const std::vector<ReportBody>& stream) {
  std::optional<ReportBody> last;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    host.Send(stream[i]);
    const bool answered = i == 0 || i + 1 == stream.size() || i % 19 == 0;
    last = host.Answer();
    EXPECT_EQ(last.has_value(), answered) << "after report " << i << " of the stream";
    if (last) {
      EXPECT_TRUE(ReportChecksumValid(*last)) << "answer after report " << i;
    }
  }
  return last;
}

}  // namespace simtest
