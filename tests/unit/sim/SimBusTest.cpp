#include "sim/SimBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "support/Wait.h"
#include "unit/sim/LensDriver.h"

namespace {

using namespace simtest;
using sim::Access;
using sim::AnswerKind;
using sim::OpenStatus;
using sim::ReadStatus;
using sim::WriteStatus;

std::shared_ptr<sim::SimDevice> MakeMouse() {
  return std::make_shared<sim::SimDevice>(
      sim::DeviceIdentity{0x1A2C, 0x0042, u"Acme", u"Optical Mouse", 0x0110});
}

ReportBody Query() {
  ReportBody body;
  body[0] = CMD_GET_INFO;
  return body;
}

TEST(SimBus, EnumeratesInPlugOrderWithStablePaths) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  auto mouse = MakeMouse();
  auto second = std::make_shared<sim::SimLens>();
  EXPECT_EQ(bus.Plug(mouse), "/sim/hid/0001");
  EXPECT_EQ(bus.Plug(lens), "/sim/hid/0002");
  EXPECT_EQ(bus.Plug(second), "/sim/hid/0003");
  EXPECT_EQ(bus.Plug(lens), "/sim/hid/0002") << "plugging twice changes nothing";

  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& info : bus.Enumerate()) {
      out.push_back(info.path);
    }
    return out;
  };
  const auto listed = bus.Enumerate();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].vendorId, 0x1A2C);
  EXPECT_EQ(listed[1].vendorId, 0x0250);
  EXPECT_EQ(listed[1].productId, 0x0251);

  ASSERT_TRUE(bus.Replug("/sim/hid/0002"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/sim/hid/0001", "/sim/hid/0003", "/sim/hid/0002"}));
  EXPECT_EQ(lens->Path(), "/sim/hid/0002") << "a replug keeps the path";

  bus.SetEnumerationOrder({"/sim/hid/0002", "/sim/hid/0003"});
  EXPECT_EQ(paths(), (std::vector<std::string>{"/sim/hid/0002", "/sim/hid/0003", "/sim/hid/0001"}));

  EXPECT_TRUE(bus.Unplug(*mouse));
  EXPECT_FALSE(bus.Unplug("/sim/hid/0001"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/sim/hid/0002", "/sim/hid/0003"}));
}

TEST(SimBus, ListenersHearArrivalsAndRemovalsInOrder) {
  sim::SimBus bus;
  std::vector<std::string> heard;
  const auto id = bus.AddListener([&](const sim::BusEvent& e) {
    heard.push_back((e.kind == sim::BusEventKind::Arrival ? "+" : "-") + e.path);
  });
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  bus.Plug(MakeMouse());
  bus.Replug(path);
  bus.RemoveListener(id);
  bus.Unplug(path);
  EXPECT_EQ(heard, (std::vector<std::string>{"+/sim/hid/0001", "+/sim/hid/0002", "-/sim/hid/0001",
                                             "+/sim/hid/0001"}));
}

TEST(SimBus, OpenRespectsExclusiveHoldsAndRefusals) {
  const struct {
    const char* name;
    std::function<void(sim::SimDevice&)> setup;
    OpenStatus probe, read, write;
  } cases[] = {
      {"free", [](sim::SimDevice&) {}, OpenStatus::Ok, OpenStatus::Ok, OpenStatus::Ok},
      {"held exclusively", [](sim::SimDevice& d) { d.SetHeldExclusively(true); }, OpenStatus::Ok,
       OpenStatus::Busy, OpenStatus::Busy},
      {"refusing every open", [](sim::SimDevice& d) { d.SetOpenFails(true); }, OpenStatus::Failed,
       OpenStatus::Failed, OpenStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBus bus;
    auto lens = std::make_shared<sim::SimLens>();
    const auto path = bus.Plug(lens);
    c.setup(*lens);
    EXPECT_EQ(bus.Open(path, Access::None).status, c.probe);
    EXPECT_EQ(bus.Open(path, Access::Read).status, c.read);
    EXPECT_EQ(bus.Open(path, Access::Write).status, c.write);
  }
  sim::SimBus bus;
  EXPECT_EQ(bus.Open("/sim/hid/0001", Access::None).status, OpenStatus::NotFound);
}

TEST(SimBus, QueriesAnswerPerHandleAndFailOnRequest) {
  sim::SimBus bus;
  auto mouse = MakeMouse();
  const auto path = bus.Plug(mouse);
  const auto h = bus.Open(path, Access::None).handle;
  EXPECT_EQ(bus.GetAttributes(h)->versionNumber, 0x0110);
  EXPECT_EQ(bus.GetManufacturerString(h), u"Acme");
  EXPECT_EQ(bus.GetProductString(h), u"Optical Mouse");
  EXPECT_EQ(bus.GetSerialNumberString(h), u"");  // it has none

  mouse->SetQueryFails(sim::StringQuery::Manufacturer, true);
  EXPECT_FALSE(bus.GetManufacturerString(h));
  EXPECT_TRUE(bus.GetProductString(h));
  mouse->SetQueryFails(sim::StringQuery::Product, true);
  EXPECT_FALSE(bus.GetProductString(h));
  mouse->SetQueryFails(sim::StringQuery::Attributes, true);
  EXPECT_FALSE(bus.GetAttributes(h));
  mouse->ClearLinkFaults();
  EXPECT_TRUE(bus.GetAttributes(h));

  bus.Close(h);
  EXPECT_FALSE(bus.GetAttributes(h)) << "closed handle";
  EXPECT_EQ(bus.OpenHandleCount(), 0u);
}

TEST(SimBus, RefusedWritesFinishAtOnceAndReachNoDevice) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  const auto readOnly = bus.Open(path, Access::Read).handle;
  const auto writer = bus.Open(path, Access::Write).handle;
  auto report = ToReport(Query());
  auto withId = report;
  withId[0] = 1;
  const struct {
    const char* name;
    sim::HandleId handle;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no write access", readOnly, report},
      {"64 bytes", writer, std::vector<uint8_t>(report.begin(), report.end() - 1)},
      {"report id 1", writer, withId},
      {"unknown handle", 9999, report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    WriteStatus seen = WriteStatus::Pending;
    const auto ticket = bus.Write(c.handle, c.bytes.data(), c.bytes.size(), [&](WriteStatus s) {
      ++calls;
      seen = s;
    });
    EXPECT_EQ(calls, 1) << "the completion ran before Write returned";
    EXPECT_EQ(seen, WriteStatus::Failed);
    EXPECT_EQ(ticket->Wait(), WriteStatus::Failed);
  }
  EXPECT_EQ(lens->ReportsReceived(), 0u);
}

TEST(SimBus, FailAndStallChosenWrites) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  HostSide host(bus, path);
  const auto report = ToReport(Query());

  lens->FailNextWrites(1, 1);
  EXPECT_EQ(host.WriteRaw(report)->Status(), WriteStatus::Written);
  EXPECT_EQ(host.WriteRaw(report)->Status(), WriteStatus::Failed);
  EXPECT_EQ(host.WriteRaw(report)->Status(), WriteStatus::Written);
  EXPECT_EQ(lens->ReportsReceived(), 2u) << "the failed write never reached the lens";

  // A stalled write ends only with its handle, or with the device.
  lens->StallNextWrites(1);
  std::atomic<int> calls{0};
  const auto stalled = bus.Write(host.WriteHandle(), report.data(), report.size(),
                                 [&](WriteStatus) { ++calls; });
  EXPECT_FALSE(stalled->WaitFor(std::chrono::milliseconds(20)));
  EXPECT_EQ(calls, 0);
  bus.Close(host.WriteHandle());
  EXPECT_EQ(stalled->Status(), WriteStatus::Cancelled);
  EXPECT_EQ(calls, 1);

  const auto writer = bus.Open(path, Access::Write).handle;
  lens->StallNextWrites(sim::kAlways);
  const auto first = bus.Write(writer, report.data(), report.size());
  const auto second = bus.Write(writer, report.data(), report.size());
  bus.Unplug(path);
  EXPECT_EQ(first->Status(), WriteStatus::Gone);
  EXPECT_EQ(second->Status(), WriteStatus::Gone);
  EXPECT_EQ(lens->ReportsReceived(), 2u);
}

// A blocked read must end for each of these, with the matching status.
TEST(SimBus, BlockedReadIsWoken) {
  const struct {
    const char* name;
    std::function<void(sim::SimBus&, sim::HandleId, const std::string&)> act;
    ReadStatus expected;
  } cases[] = {
      {"close", [](sim::SimBus& b, sim::HandleId h, const std::string&) { b.Close(h); },
       ReadStatus::Cancelled},
      {"cancel", [](sim::SimBus& b, sim::HandleId h, const std::string&) { b.CancelRead(h); },
       ReadStatus::Cancelled},
      {"unplug", [](sim::SimBus& b, sim::HandleId, const std::string& p) { b.Unplug(p); },
       ReadStatus::Gone},
      {"input", [](sim::SimBus& b, sim::HandleId, const std::string& p) {
         b.InjectInput(p, std::vector<uint8_t>(65, 0));
       }, ReadStatus::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBus bus;
    const auto path = bus.Plug(std::make_shared<sim::SimLens>());
    const auto reader = bus.Open(path, Access::Read).handle;
    auto done = std::async(std::launch::async, [&] {
      uint8_t buffer[65];
      return bus.Read(reader, buffer, sizeof buffer).status;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return bus.BlockedReadCount() == 1; }));
    c.act(bus, reader, path);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), c.expected);
    bus.Close(reader);
  }
}

TEST(SimBus, DeadHandlesStayDeadAfterAReplug) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  HostSide old(bus, path);
  ASSERT_TRUE(bus.Replug(path));
  EXPECT_EQ(old.WriteRaw(ToReport(Query()))->Status(), WriteStatus::Gone);
  uint8_t buffer[65];
  EXPECT_EQ(bus.Read(old.ReadHandle(), buffer, sizeof buffer).status, ReadStatus::Gone);
  EXPECT_FALSE(bus.GetAttributes(old.ReadHandle()));

  HostSide fresh(bus, path);
  fresh.Send(Query());
  EXPECT_TRUE(fresh.Answer());
}

// Numbered as hidraw numbers its nodes: a device plugged in takes the lowest
// free node, so two devices that go and come back in the other order swap
// paths. Each keeps its port, and a handle opened before stays with its device.
TEST(SimBus, LowestFreeNodesSwapPathsButNotPorts) {
  sim::SimBus bus(sim::SimBus::Options{.lowestFreeNodes = true});
  auto first = std::make_shared<sim::SimLens>();
  auto second = std::make_shared<sim::SimLens>();
  auto mouse = MakeMouse();
  ASSERT_EQ(bus.Plug(first), "/sim/hid/0001");
  ASSERT_EQ(bus.Plug(second), "/sim/hid/0002");
  ASSERT_EQ(bus.Plug(mouse), "/sim/hid/0003");
  HostSide old(bus, first->Path());
  std::vector<std::string> heard;
  const auto id = bus.AddListener([&](const sim::BusEvent& e) {
    heard.push_back((e.kind == sim::BusEventKind::Arrival ? "+" : "-") + e.path);
  });

  bus.Unplug(*first);
  bus.Unplug(*second);
  EXPECT_EQ(bus.Plug(second), "/sim/hid/0001");
  EXPECT_EQ(bus.Plug(first), "/sim/hid/0002");
  EXPECT_EQ(first->Path(), "/sim/hid/0002");
  bus.RemoveListener(id);
  EXPECT_EQ(heard, (std::vector<std::string>{"-/sim/hid/0001", "-/sim/hid/0002", "+/sim/hid/0001",
                                             "+/sim/hid/0002"}));
  EXPECT_EQ(bus.PortOf("/sim/hid/0001"), 2u);
  EXPECT_EQ(bus.PortOf("/sim/hid/0002"), 1u);

  // The handle opened on the first lens's old node reaches neither lens.
  const std::size_t taken = second->ReportsReceived();
  EXPECT_EQ(old.WriteRaw(ToReport(Query()))->Status(), WriteStatus::Gone);
  EXPECT_EQ(second->ReportsReceived(), taken);

  // A newcomer takes the next port, whichever node is free.
  bus.Unplug(*mouse);
  EXPECT_FALSE(bus.PortOf("/sim/hid/0003"));
  EXPECT_EQ(bus.Plug(std::make_shared<sim::SimLens>()), "/sim/hid/0003");
  EXPECT_EQ(bus.PortOf("/sim/hid/0003"), 4u);
}

TEST(SimBus, InputGoesToEveryReaderOpenAtTheTime) {
  sim::SimBus bus;
  const auto path = bus.Plug(MakeMouse());
  const auto a = bus.Open(path, Access::Read).handle;
  const auto probe = bus.Open(path, Access::None).handle;
  bus.InjectInput(path, {0, 1, 2});
  const auto b = bus.Open(path, Access::ReadWrite).handle;
  uint8_t buffer[65] = {};
  const auto got = bus.Read(a, buffer, sizeof buffer);
  EXPECT_EQ(got.status, ReadStatus::Ok);
  EXPECT_EQ(got.length, 3u) << "a short report stays short";
  EXPECT_EQ(buffer[2], 2);
  EXPECT_EQ(bus.Read(b, buffer, sizeof buffer, std::chrono::milliseconds(0)).status,
            ReadStatus::TimedOut)
      << "opened after the report came";
  EXPECT_EQ(bus.Read(probe, buffer, sizeof buffer).status, ReadStatus::Failed)
      << "no read access";
}

TEST(SimBus, FailedReadsAreCountedOut) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  lens->FailNextReads(1);
  host.Send(Query());
  uint8_t buffer[65];
  EXPECT_EQ(bus.Read(host.ReadHandle(), buffer, sizeof buffer).status, ReadStatus::Failed);
  EXPECT_TRUE(host.Answer()) << "the answer waits for the next read";
}

TEST(SimBus, UnplugAfterAChosenReport) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  std::vector<sim::BusEventKind> heard;
  bus.AddListener([&](const sim::BusEvent& e) { heard.push_back(e.kind); });
  HostSide host(bus, path);
  lens->UnplugAfterReport(1);
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
  const auto last = host.WriteRaw(ToReport(Query()));
  EXPECT_EQ(last->Status(), WriteStatus::Written) << "report 1 itself arrived";
  EXPECT_EQ(heard, std::vector<sim::BusEventKind>{sim::BusEventKind::Removal});
  EXPECT_TRUE(bus.Enumerate().empty());
  uint8_t buffer[65];
  EXPECT_EQ(bus.Read(host.ReadHandle(), buffer, sizeof buffer).status, ReadStatus::Gone);
  EXPECT_EQ(lens->ReportsReceived(), 2u);
}

// A device that restarts after a chosen report leaves as an unplugged one
// does and comes back under its path when its downtime is over; the handles
// of before stay dead.
TEST(SimBus, RestartAfterAChosenReport) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  const auto path = bus.Plug(lens);
  std::vector<sim::BusEventKind> heard;
  bus.AddListener([&](const sim::BusEvent& e) { heard.push_back(e.kind); });
  HostSide host(bus, path);
  lens->RestartAfterReport(1, 300ms);
  host.Send(Query());
  EXPECT_TRUE(host.Answer());
  EXPECT_EQ(host.WriteRaw(ToReport(Query()))->Status(), WriteStatus::Written);
  EXPECT_FALSE(host.Answer()) << "its answer is lost";
  EXPECT_TRUE(bus.Enumerate().empty());
  EXPECT_EQ(bus.Activity().timedEvents, 1u) << "the comeback";
  bus.AdvanceTime(299ms);
  EXPECT_TRUE(bus.Enumerate().empty());
  bus.AdvanceTime(1ms);
  ASSERT_EQ(bus.Enumerate().size(), 1u);
  EXPECT_EQ(bus.Enumerate()[0].path, path);
  EXPECT_EQ(heard, (std::vector<sim::BusEventKind>{sim::BusEventKind::Removal, sim::BusEventKind::Arrival}));
  EXPECT_EQ(host.WriteRaw(ToReport(Query()))->Status(), WriteStatus::Gone) << "old handles stay dead";
  HostSide again(bus, path);
  again.Send(Query());
  EXPECT_TRUE(again.Answer());
}

// What a host that drives the clock reads to know that nothing is moving:
// reads waiting, input not yet taken, events not yet due, and a count that
// moves with every change.
TEST(SimBus, ActivityShowsWhatIsInMotion) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  const auto idle = bus.Activity();
  EXPECT_EQ(idle.blockedReads, 0u);
  EXPECT_EQ(idle.queuedInputs, 0u);
  EXPECT_EQ(idle.timedEvents, 0u);
  EXPECT_EQ(bus.Activity().changes, idle.changes) << "nothing happened";

  host.Send(Query());
  const auto answered = bus.Activity();
  EXPECT_EQ(answered.queuedInputs, 1u);
  EXPECT_GT(answered.changes, idle.changes);
  ASSERT_TRUE(host.Answer());
  EXPECT_EQ(bus.Activity().queuedInputs, 0u);

  lens->DelayNextAnswer(50ms);
  host.Send(Query());
  EXPECT_EQ(bus.Activity().timedEvents, 1u);
  EXPECT_EQ(bus.Activity().queuedInputs, 0u);

  std::promise<sim::ReadStatus> read;
  std::thread reader([&] {
    uint8_t buffer[65];
    read.set_value(bus.Read(host.ReadHandle(), buffer, sizeof buffer).status);
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return bus.Activity().blockedReads == 1; }));
  bus.AdvanceTime(50ms);
  reader.join();
  EXPECT_EQ(read.get_future().get(), ReadStatus::Ok);
  const auto after = bus.Activity();
  EXPECT_EQ(after.blockedReads, 0u);
  EXPECT_EQ(after.timedEvents, 0u);
  EXPECT_EQ(after.queuedInputs, 0u);
}

// Every completion runs through the runner, whatever ends the write: the
// device took it, it was refused, or its handle closed under it.
TEST(SimBus, EveryCompletionGoesThroughTheRunner) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  std::vector<WriteStatus> seen;
  bus.SetCompletionRunner([&](const std::function<void()>& finish) {
    finish();
    seen.push_back(WriteStatus::Pending);  // replaced by the callback below
  });
  const auto report = ToReport(Query());
  const auto write = [&] {
    bus.Write(host.WriteHandle(), report.data(), report.size(), [&](WriteStatus status) { seen.push_back(status); });
  };
  write();
  lens->FailNextWrites(1);
  write();
  lens->StallNextWrites(1);
  write();
  EXPECT_EQ(seen.size(), 4u) << "the stalled write is still pending";
  bus.Close(host.WriteHandle());
  EXPECT_EQ(seen, (std::vector<WriteStatus>{WriteStatus::Written, WriteStatus::Pending, WriteStatus::Failed,
                                            WriteStatus::Pending, WriteStatus::Cancelled, WriteStatus::Pending}));
}

// --- Ordering of write completions and answers ---------------------------

TEST(SimBus, AnAnswerNeverOvertakesItsWriteUnlessAskedTo) {
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  const auto report = ToReport(Query());
  bool answerSeenInCompletion = true;
  bus.Write(host.WriteHandle(), report.data(), report.size(), [&](WriteStatus) {
    uint8_t buffer[65];
    answerSeenInCompletion =
        bus.Read(host.ReadHandle(), buffer, sizeof buffer, std::chrono::milliseconds(0)).status ==
        ReadStatus::Ok;
  });
  EXPECT_FALSE(answerSeenInCompletion);
  EXPECT_TRUE(host.Answer());

  // Instantly: the answer is there before the write completes, and the write
  // completes when the reader comes back for more.
  lens->SetAnswerInstantly(true);
  const auto ticket = host.WriteRaw(report);
  EXPECT_FALSE(ticket->IsDone());
  EXPECT_TRUE(host.Answer());
  EXPECT_FALSE(ticket->IsDone());
  EXPECT_FALSE(host.Answer());
  EXPECT_EQ(ticket->Status(), WriteStatus::Written);

  // A write held for its reader still ends with its handle, as written: the
  // lens had the report, and a close cannot take that back.
  const auto held = host.WriteRaw(report);
  bus.Close(host.WriteHandle());
  EXPECT_EQ(held->Status(), WriteStatus::Written);
}

TEST(SimBus, FullSpeedPacingOnAManualClock) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  lens->PaceLikeFullSpeedUsb();
  const auto start = bus.Now();
  const auto ticket = host.WriteRaw(ToReport(Query()));
  EXPECT_FALSE(ticket->IsDone());
  EXPECT_EQ(lens->Received().at(0).time, start);
  bus.AdvanceTime(std::chrono::microseconds(999));
  EXPECT_FALSE(ticket->IsDone());
  bus.AdvanceTime(std::chrono::microseconds(1));
  EXPECT_EQ(ticket->Status(), WriteStatus::Written);
  EXPECT_FALSE(host.Answer()) << "the answer needs its own millisecond";
  bus.AdvanceTime(std::chrono::microseconds(999));
  EXPECT_FALSE(host.Answer());
  bus.AdvanceTime(std::chrono::microseconds(1));
  EXPECT_TRUE(host.Answer());
}

TEST(SimBus, FullSpeedPacingOnTheRealClock) {
  // A ticket reads as done just before its callback runs: the test waits for
  // the callback itself. Made first, it outlives every write.
  std::promise<std::chrono::steady_clock::time_point> writtenAt;
  sim::SimBus bus;
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  lens->PaceLikeFullSpeedUsb();
  const auto start = std::chrono::steady_clock::now();
  auto writtenFuture = writtenAt.get_future();
  const auto report = ToReport(Query());
  bus.Write(host.WriteHandle(), report.data(), report.size(),
            [&](WriteStatus) { writtenAt.set_value(std::chrono::steady_clock::now()); });
  ASSERT_EQ(writtenFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto written = writtenFuture.get();
  ASSERT_TRUE(host.Answer(std::chrono::seconds(30)));
  const auto answered = std::chrono::steady_clock::now();
  // The write waits for the next frame boundary of the bus's schedule, the
  // answer for the one after.
  const auto frames = (lens->Received().at(0).time - bus.Epoch()) / std::chrono::milliseconds(1);
  const auto boundary = bus.Epoch() + std::chrono::milliseconds(frames + 1);
  EXPECT_GT(written, start);
  EXPECT_GE(written, boundary);
  EXPECT_GE(answered, boundary + std::chrono::milliseconds(1));
}

// Advances a manual clock to `at` and checks that `happened` turns true at
// that very microsecond and not before.
void ExpectExactlyAt(sim::SimBus& bus, sim::SimTime at, const std::function<bool()>& happened,
                     const char* what) {
  ASSERT_LT(bus.Now(), at) << what << " was due already";
  bus.AdvanceTime(at - 1us - bus.Now());
  EXPECT_FALSE(happened()) << what << " came early";
  bus.AdvanceTime(1us);
  EXPECT_TRUE(happened()) << what << " is late";
}

// A frame-aligned link keeps the bus's schedule whenever the host writes;
// any other timing counts from the write.
TEST(SimBus, LinkTimingOnAManualClock) {
  struct Case {
    const char* name;
    sim::LinkTiming timing;
    sim::SimDuration writeAt, extraDelay, doneAt, answerAt;  // from the bus's epoch
  };
  const Case cases[] = {
      {"mid-frame write", sim::kFullSpeedUsb, 400us, 0us, 1ms, 2ms},
      {"write just before a boundary", sim::kFullSpeedUsb, 999us, 0us, 1ms, 2ms},
      {"write on a boundary", sim::kFullSpeedUsb, 1ms, 0us, 2ms, 3ms},
      {"delayed answer", sim::kFullSpeedUsb, 400us, 300us, 1ms, 3ms},
      {"2 ms frames", {2ms, 1ms, true}, 2500us, 0us, 4ms, 6ms},
      {"unaligned link", {1ms, 1ms, false}, 400us, 0us, 1400us, 2400us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBus bus(sim::SimBus::Options{true});
    auto lens = std::make_shared<sim::SimLens>();
    HostSide host(bus, bus.Plug(lens));
    lens->SetLinkTiming(c.timing);
    if (c.extraDelay > 0us) {
      lens->DelayNextAnswer(c.extraDelay, AnswerKind::Info);
    }
    ASSERT_EQ(bus.Now(), bus.Epoch());
    bus.AdvanceTime(c.writeAt);
    const auto ticket = host.WriteRaw(ToReport(Query()));
    ExpectExactlyAt(bus, bus.Epoch() + c.doneAt, [&] { return ticket->IsDone(); }, "the write");
    ExpectExactlyAt(bus, bus.Epoch() + c.answerAt, [&] { return host.Answer().has_value(); },
                    "the answer");
  }
}

// Reports written faster than the link moves them go one per frame, a report
// written on a boundary takes the whole next frame, and a block's answer
// comes in the frame after its last report.
TEST(SimBus, FullSpeedReportsGoOnePerFrame) {
  sim::SimBus bus(sim::SimBus::Options{true});
  auto lens = std::make_shared<sim::SimLens>();
  HostSide host(bus, bus.Plug(lens));
  lens->PaceLikeFullSpeedUsb();
  const auto stream = BuildTransfer(MakePayload(1024));
  ASSERT_EQ(stream.size(), 21u);
  const auto frame = [&](int n) { return bus.Epoch() + n * 1ms; };

  bus.AdvanceTime(300us);
  host.WriteRaw(ToReport(stream[0]));
  ExpectExactlyAt(bus, frame(2), [&] { return host.Answer().has_value(); }, "the start answer");

  // Data reports 0 to 17 all at once, late in frame 2; report 18 the moment 17 is done.
  bus.AdvanceTime(700us);
  std::vector<sim::WriteTicket> tickets;
  for (std::size_t i = 1; i < 18; ++i) {
    tickets.push_back(host.WriteRaw(ToReport(stream[i])));
  }
  sim::WriteTicket last;
  const auto data17 = ToReport(stream[18]);
  const auto data18 = ToReport(stream[19]);
  tickets.push_back(bus.Write(host.WriteHandle(), data17.data(), data17.size(), [&](WriteStatus) {
    last = bus.Write(host.WriteHandle(), data18.data(), data18.size());
  }));
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    ExpectExactlyAt(bus, frame(3 + static_cast<int>(i)), [&] { return tickets[i]->IsDone(); },
                    "a data report");
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(lens->Received().back().time, frame(20));
  ExpectExactlyAt(bus, frame(21), [&] { return last->IsDone(); }, "the block's last report");
  ExpectExactlyAt(bus, frame(22), [&] { return host.Answer().has_value(); }, "the block answer");
  EXPECT_EQ(lens->Transfer().dataReports, 19u);
}

// Many threads at once: tsan's ground. Several host pairs talk to their own
// lenses while devices come and go.
TEST(SimBus, ConcurrentUseStaysConsistent) {
  sim::SimBus bus;
  std::vector<std::shared_ptr<sim::SimLens>> lenses;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    lenses.push_back(std::make_shared<sim::SimLens>());
    lenses.back()->PaceLikeFullSpeedUsb();
    paths.push_back(bus.Plug(lenses.back()));
  }
  std::atomic<int> events{0};
  bus.AddListener([&](const sim::BusEvent&) { ++events; });
  std::vector<std::thread> hosts;
  std::atomic<int> answers{0};
  for (int i = 0; i < 2; ++i) {
    hosts.emplace_back([&, i] {
      HostSide host(bus, paths[static_cast<std::size_t>(i)]);
      for (int n = 0; n < 20; ++n) {
        const auto ticket = host.WriteRaw(ToReport(Query()));
        ticket->WaitFor(std::chrono::seconds(30));
        if (host.Answer(std::chrono::seconds(30))) {
          ++answers;
        }
      }
    });
  }
  for (int n = 0; n < 20; ++n) {
    bus.Replug(paths[2]);
    bus.Enumerate();
  }
  for (auto& t : hosts) {
    t.join();
  }
  EXPECT_EQ(answers, 40);
  EXPECT_EQ(events, 40);
}

}  // namespace
