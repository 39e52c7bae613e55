#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoPaths.h>
#include "agent/HkbService.h"
#include "plugin/platform/KelvoEvent.h"
#include "plugin/platform/KelvoEventWire.h"
#include "plugin/platform/TavoSocket.h"
#include "plugin/request/RapcmBoardEvents.h"
#include "plugin/request/RapcmQMAInterface.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempRuntimeRoot.h"

using namespace tavo;

// ---- Failing the n-th nothrow array allocation of the test thread.

namespace {
// Thread-local, so arming it on the test thread leaves allocations on other threads alone. With 3,
// two calls count it down to 1 and the third reaches 0 and returns null, which also disarms it.
thread_local int gFailNthArrayNew = 0;  // 0: never
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (gFailNthArrayNew > 0 && --gFailNthArrayNew == 0) return nullptr;
  try {
    // Forwarding to the ordinary array new lets the usual delete[] free the block. Its bad_alloc
    // has to be caught here, because leaving a noexcept function would end the program.
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

// ---- A component library whose initComponent throws for two names.

namespace {
// Both names lie within the accepted range of 0 to 17, so without the throw they would convert
// normally. Other tests here must avoid them, since the throw applies to the whole program.
constexpr const char* kThrowsInt = "SB16";        // throws the int 77
constexpr const char* kThrowsSomething = "IO16";  // throws a std::runtime_error
}  // namespace

// The dynamic linker finds this definition in the test program before the library's own, so the
// conversion inside the library calls it too. Names other than the two above go on to the real
// function.
int KelvoComponent::initComponent(const char* name) {
  if (name && strcmp(name, kThrowsInt) == 0) throw 77;
  if (name && strcmp(name, kThrowsSomething) == 0) throw std::runtime_error("component library failure");
  using Init = int (*)(KelvoComponent*, const char*);
  // RTLD_NEXT skips this definition and finds the next one in load order. The string is the
  // mangled form of initComponent(const char*) and must change with the signature; the object
  // travels as the explicit first argument.
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "_ZN14KelvoComponent13initComponentEPKc"));
  return real(this, name);
}

namespace {

struct Posted {
  int code;
  int source;
  int priority;
  long timeStamp;
  bool asynchronous;
  std::string text;
};

// The pointer belongs to the vector and goes stale when the vector is reassigned, so the tests
// call this anew for each use.
char* const* names(std::vector<const char*>& v) { return const_cast<char* const*>(v.data()); }

long nowSeconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// A temporary runtime root with a recording HKB service at its door.
class Events : public ::testing::Test {
 protected:
  void TearDown() override { service_.stop(); }
  void startService() { ASSERT_EQ(service_.start().code(), 0); }

  int handle(const KelvoEventFrame& e) {
    std::mutex* gate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gate = gate_;
      entered_ = true;
    }
    entered_cv_.notify_all();
    if (gate) {
      gate->lock();
      gate->unlock();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (calls_ == refuseCall_) return refuseStatus_;
    posted_.push_back(
        {e.eventCode(), e.eventSource(), e.priorityLevel(), e.timeStamp(), e.asynchronous(), e.eventText()});
    return 0;
  }
  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The handler waits for gate (held by the test) before it acts.
  void setHandlerGate(std::mutex* gate) {
    std::lock_guard<std::mutex> lock(mu_);
    gate_ = gate;
    entered_ = false;
  }
  bool waitForHandlerEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return entered_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  void refuse(int call, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    refuseCall_ = call;
    refuseStatus_ = status;
  }
  // What the poster logged: the in-process service's own line per event,
  // naming its poster, is not the poster's.
  static std::vector<TavoLogRecord> posterLog(LogCapture& cap) {
    std::vector<TavoLogRecord> out;
    for (auto& r : cap.records())
      if (r.file != "HkbService") out.push_back(r);
    return out;
  }

  TempRuntimeRoot root_{"tavo-events", {/*domainDirs=*/false}};
  std::mutex mu_;
  std::vector<Posted> posted_;
  int calls_ = 0;
  std::mutex* gate_ = nullptr;
  bool entered_ = false;
  std::condition_variable entered_cv_;
  int refuseCall_ = 0;
  int refuseStatus_ = 0;
  // Declared last and therefore destroyed first: the handler uses the mutex, the counters and the
  // vector above, which must outlive the service.
  HkbService service_{[this](const KelvoEventFrame& e) { return handle(e); }};
};

TEST_F(Events, AssignAndUnassignPostOneEventPerNameWithSharedSettings) {
  startService();
  LogCapture cap;
  std::vector<const char*> ids{"SB0", "IO17", "SB9"};
  // Readings on both sides of the call give a range, so the check holds even when the second
  // changes during the call.
  long before = nowSeconds();
  ASSERT_EQ(sendEventsToHKB(3, 3, names(ids), RAPCM_CMD_ASSIGN, RAPCM_BOARD_ID_LOGICAL), 0);
  long after = nowSeconds();
  ids = {"IO4"};
  ASSERT_EQ(sendEventsToHKB(0, 1, names(ids), RAPCM_CMD_UNASSIGN, RAPCM_BOARD_ID_NAME), 0);

  auto p = posted();
  // Fatal on purpose: the loop indexes the four texts and the checks after it read p[0] to p[2].
  ASSERT_EQ(p.size(), 4u);
  const char* texts[] = {"3:SB0", "3:IO17", "3:SB9", "0:IO4"};
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(p[i].text, texts[i]);
    EXPECT_EQ(p[i].code, i < 3 ? 0 : 1);
    EXPECT_EQ(p[i].source, 8);
    EXPECT_EQ(p[i].priority, 3);
    EXPECT_FALSE(p[i].asynchronous);
  }
  // One time-of-day reading per call, shared by all its events.
  EXPECT_GE(p[0].timeStamp, before);
  EXPECT_LE(p[0].timeStamp, after);
  EXPECT_EQ(p[1].timeStamp, p[0].timeStamp);
  EXPECT_EQ(p[2].timeStamp, p[0].timeStamp);
  EXPECT_TRUE(posterLog(cap).empty());
}

// The exported entry point reaches the same posting inside libtavoPlugin.
TEST_F(Events, PrivateFunctionUnassignPostsThroughThePlugin) {
  startService();
  std::vector<const char*> ids{"SB3", "IO3"};
  ASSERT_EQ(
      rapcm_private_func(4, "unassign", RAPCM_BOARD_ID_LOGICAL, 2, names(ids), nullptr, nullptr, nullptr, nullptr, 0),
      0);
  auto p = posted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].text, "4:SB3");
  EXPECT_EQ(p[1].text, "4:IO3");
  EXPECT_EQ(p[0].code, 1);
  EXPECT_EQ(p[1].code, 1);
}

TEST_F(Events, NoNamesPostNothing) {
  startService();
  std::vector<const char*> ids{"SB0"};
  EXPECT_EQ(sendEventsToHKB(5, 0, names(ids), RAPCM_CMD_ASSIGN, RAPCM_BOARD_ID_LOGICAL), 0);
  EXPECT_EQ(calls(), 0);
}

// Every refusal is found before the first event goes out, and none is logged.
TEST_F(Events, InvalidArgumentsAreRefusedBeforeAnyEvent) {
  startService();
  const std::string longName = "SB" + std::string(100, '1');
  // Rows with status 0 show the accepted side of a limit, such as domain 17 against 18. In several
  // refused rows the first name is valid, so an event sent before all names were checked would
  // show up in the call count.
  struct Case {
    const char* what;
    unsigned domain;
    int boardType;
    std::vector<const char*> ids;
    bool nullArray;
    int status;
  } cases[] = {
      {"domain 17", 17, 0, {"SB1"}, false, 0},
      {"domain 18", 18, 0, {"SB1"}, false, TAVO_PARAM_INVALID},
      {"board type 0", 2, 0, {"SB1"}, false, 0},
      {"board type 1", 2, 1, {"SB1"}, false, TAVO_PARAM_INVALID},
      {"board type 2", 2, 2, {"SB1"}, false, 0},
      {"no name array", 2, 0, {}, true, TAVO_PARAM_INVALID},
      {"invalid second of three", 2, 0, {"SB1", "SB18", "IO2"}, false, TAVO_PARAM_INVALID},
      {"null third name", 2, 0, {"SB1", "IO2", nullptr}, false, TAVO_PARAM_INVALID},
      {"expander", 2, 0, {"SB1", "EX3"}, false, TAVO_PARAM_INVALID},
      {"too long", 2, 0, {"SB1", longName.c_str()}, false, TAVO_PARAM_INVALID},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    int before = calls();
    int n = int(c.ids.size());
    // The null array is passed with a count of 1, because a count of 0 succeeds without posting
    // anything.
    int rc = sendEventsToHKB(c.domain, c.nullArray ? 1 : n, c.nullArray ? nullptr : names(c.ids), RAPCM_CMD_ASSIGN,
                             c.boardType);
    EXPECT_EQ(rc, c.status);
    // The handler's count runs on across rows, so each row compares the difference: one call per
    // name when accepted, none when refused.
    EXPECT_EQ(calls() - before, c.status == 0 ? n : 0);
    EXPECT_TRUE(posterLog(cap).empty());
  }
}

TEST_F(Events, RefusalStopsAtTheRefusedEvent) {
  startService();
  refuse(2, 5);
  LogCapture cap;
  std::vector<const char*> ids{"SB0", "IO1", "SB2"};
  EXPECT_EQ(sendEventsToHKB(3, 3, names(ids), RAPCM_CMD_ASSIGN, RAPCM_BOARD_ID_LOGICAL), TAVO_SEND_EVENT_TO_HKB_FAILED);
  EXPECT_EQ(calls(), 2);
  auto p = posted();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].text, "3:SB0");
  auto logged = posterLog(cap);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].id, TAVO_SEND_EVENT_TO_HKB_FAILED);
  EXPECT_EQ(logged[0].text, "sending the event to the HKB service failed: domain D text 3:IO1 result 5");
}

TEST_F(Events, NoServiceListeningFailsTheFirstEvent) {
  LogCapture cap;
  std::vector<const char*> ids{"SB0", "SB1"};
  EXPECT_EQ(sendEventsToHKB(0, 2, names(ids), RAPCM_CMD_UNASSIGN, RAPCM_BOARD_ID_LOGICAL),
            TAVO_SEND_EVENT_TO_HKB_FAILED);
  auto logged = cap.with(TAVO_SEND_EVENT_TO_HKB_FAILED);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].text.find("domain A text 0:SB0 result"), std::string::npos);
  // Two names but one line in all: posting ends at the first failure.
  EXPECT_EQ(cap.records().size(), 1u);
}

// Fails the array (1st allocation) or one of the texts; everything built so
// far must be freed (the address sanitizer build reports a leak otherwise).
TEST_F(Events, AllocationFailureReturnsNoMemoryAndFreesWhatWasBuilt) {
  startService();
  std::vector<const char*> ids{"SB0", "IO1", "SB2"};
  // Three names take four allocations, the array and then one text each. With nth at 3 the text
  // for IO1 fails while the array and the text for SB0 already exist.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    LogCapture cap;
    gFailNthArrayNew = nth;
    int rc = sendEventsToHKB(1, 3, names(ids), RAPCM_CMD_ASSIGN, RAPCM_BOARD_ID_LOGICAL);
    // Disarmed at once, so that a count not used up cannot fail a later allocation of the test.
    gFailNthArrayNew = 0;
    EXPECT_EQ(rc, RAPCM_EVENTS_NO_MEMORY);
    // The handler is never reached, because all texts are built before the first event is sent.
    EXPECT_EQ(calls(), 0);
    auto logged = cap.records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].id, MEM_ALLOC_FAILED);
    EXPECT_EQ(logged[0].text, "memory allocation failed: convertToHKBEventFormat");
  }
}

TEST_F(Events, ConversionHandsBackTextsOrNothing) {
  std::vector<const char*> ids{"SB0", "IO9"};
  // A value no conversion would produce, so a later check can tell an output that was set from one
  // left alone.
  int count = -7;
  char** texts = nullptr;
  ASSERT_EQ(convertToHKBEventFormat(17, 2, names(ids), RAPCM_BOARD_ID_LOGICAL, count, texts), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(texts[0], "17:SB0");
  EXPECT_STREQ(texts[1], "17:IO9");
  // After success the caller owns the array and its texts and releases them together.
  cleanupArrayOfStrings(count, texts);

  ids = {"IO9", "sb0"};
  count = -7;
  // The first name converts and the second is refused for its lower case, so this failure comes
  // midway and resets both outputs.
  EXPECT_EQ(convertToHKBEventFormat(1, 2, names(ids), RAPCM_BOARD_ID_LOGICAL, count, texts), TAVO_PARAM_INVALID);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(texts, nullptr);

  // Argument refusals leave the outputs alone.
  char* sentinel[1] = {nullptr};
  texts = sentinel;
  count = -7;
  // The names still include the invalid one, yet the outputs stay untouched: the domain is checked
  // before conversion begins.
  EXPECT_EQ(convertToHKBEventFormat(18, 2, names(ids), RAPCM_BOARD_ID_LOGICAL, count, texts), TAVO_PARAM_INVALID);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(texts, sentinel);
}

// A component operation that throws ends the conversion: an int becomes its
// status, anything else goes on to the caller. Either way the texts built
// before it are freed (the address sanitizer build reports a leak otherwise).
TEST_F(Events, ComponentExceptionFreesWhatWasBuilt) {
  // The throwing name comes last, so two texts exist when the exception arrives.
  std::vector<const char*> ids{"SB0", "IO1", kThrowsInt};
  int count = -7;
  char** texts = nullptr;
  EXPECT_EQ(convertToHKBEventFormat(1, 3, names(ids), RAPCM_BOARD_ID_LOGICAL, count, texts), 77);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(texts, nullptr);

  ids.back() = kThrowsSomething;
  count = -7;
  EXPECT_THROW(convertToHKBEventFormat(1, 3, names(ids), RAPCM_BOARD_ID_LOGICAL, count, texts), std::runtime_error);
}

// ---- Event library

TEST(KelvoComponentNames, BoardNamesAndTheirTypes) {
  struct Case {
    const char* name;
    int rc;
    int type;
    int number;
  } cases[] = {
      {"SB0", 0, 0, 0},     {"SB9", 0, 0, 9},      {"SB10", 0, 0, 10},   {"SB17", 0, 0, 17},   {"IO0", 0, 1, 0},
      {"IO17", 0, 1, 17},   {"EX5", 0, 2, 5},      {"SB18", -1, -1, -1}, {"IO99", -1, -1, -1}, {"sb0", -1, -1, -1},
      {"SB01", -1, -1, -1}, {"SB00", -1, -1, -1},  {"SB", -1, -1, -1},   {"", -1, -1, -1},     {"SB0 ", -1, -1, -1},
      {" SB0", -1, -1, -1}, {"SB170", -1, -1, -1}, {"SB-1", -1, -1, -1}, {"XX0", -1, -1, -1},  {nullptr, -1, -1, -1},
  };
  // One component for all rows, as the conversion reuses one: a refused name
  // must not keep the type of the name before it.
  KelvoComponent c;
  for (auto& row : cases) {
    SCOPED_TRACE(row.name ? row.name : "(null)");
    EXPECT_EQ(c.initComponent(row.name), row.rc);
    EXPECT_EQ(int(c.type), row.type);
    EXPECT_EQ(c.number, row.number);
  }
}

TEST(KelvoEventFrameText, LongerThan79IsRefusedAndKeepsTheOldText) {
  KelvoEventFrame f;
  std::string t79(79, 'a');
  ASSERT_EQ(f.setEventText(t79.c_str()), 0);
  EXPECT_EQ(std::string(f.eventText()), t79);
  EXPECT_NE(f.setEventText(std::string(80, 'b').c_str()), 0);
  EXPECT_NE(f.setEventText(nullptr), 0);
  EXPECT_EQ(std::string(f.eventText()), t79);
}

TEST(KelvoDoor, FollowsTheRuntimeRoot) {
  tavoSetRuntimeDir("/tmp/tavo-door-a");
  // HKB_DOOR is worked out at each use, so it follows a later change of the directory.
  EXPECT_STREQ(HKB_DOOR, "/tmp/tavo-door-a/hkb_door");
  tavoSetRuntimeDir("/tmp/tavo-door-b");
  EXPECT_STREQ(HKB_DOOR, "/tmp/tavo-door-b/hkb_door");
}

// ---- The service and the sender at the edges

TEST_F(Events, MalformedRecordIsRefusedWithoutReachingTheHandler) {
  startService();
  KelvoEventFrame frame;
  ASSERT_EQ(frame.setEventText("3:SB0"), 0);
  KelvoEventRecord_t good;
  frame.toRecord(good);
  KelvoEventRecord_t badMagic = good, noNul = good;
  // Flipping one bit guarantees a wrong value whatever the right one is.
  badMagic.magic ^= 1;
  memset(noNul.text, 'x', sizeof noNul.text);
  // Each record is full length, so the service has all it waits for and must answer; each also
  // gets a connection of its own.
  for (const KelvoEventRecord_t* rec : {&badMagic, &noNul}) {
    int fd = tavoUnixConnect(tavoHkbDoorPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tavoWriteAll(fd, rec, sizeof *rec), 0);
    KelvoEventReply_t reply = 0;
    ASSERT_EQ(tavoRecvAll(fd, &reply, sizeof reply), 0);
    EXPECT_EQ(reply, KELVO_REPLY_MALFORMED);
    close(fd);
  }
  EXPECT_EQ(calls(), 0);
}

// An event whose poster has stopped waiting (its deadline passed, or it
// hung up before the service read it) is answered and never acted upon;
// one whose poster still waits is.
TEST_F(Events, EventWhosePosterStoppedWaitingIsNotActedUpon) {
  LogCapture log;
  startService();
  KelvoEventFrame frame;
  ASSERT_EQ(frame.setEventText("3:SB9"), 0);
  KelvoEventRecord_t expired, waiting;
  frame.toRecord(expired);
  frame.toRecord(waiting);
  expired.deadline = kelvoNowMs() - 1;
  waiting.deadline = kelvoDeadlineIn(20000);
  struct Case {
    const char* name;
    const KelvoEventRecord_t* record;
    KelvoEventReply_t reply;
  } cases[] = {{"deadline passed", &expired, KELVO_REPLY_EXPIRED}, {"still waiting", &waiting, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = tavoUnixConnect(tavoHkbDoorPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tavoWriteAll(fd, c.record, sizeof *c.record), 0);
    KelvoEventReply_t reply = 1;
    ASSERT_EQ(tavoRecvAll(fd, &reply, sizeof reply), 0);
    EXPECT_EQ(reply, c.reply);
    close(fd);
  }
  EXPECT_EQ(calls(), 1);

  // Hung up before the service read the record: held up behind an event
  // in progress, the way a stopped service holds it.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  setHandlerGate(&gate);
  int first = tavoUnixConnect(tavoHkbDoorPath());
  ASSERT_EQ(tavoWriteAll(first, &waiting, sizeof waiting), 0);
  ASSERT_TRUE(waitForHandlerEntered());
  int gone = tavoUnixConnect(tavoHkbDoorPath());
  ASSERT_EQ(tavoWriteAll(gone, &waiting, sizeof waiting), 0);
  close(gone);
  held.unlock();
  KelvoEventReply_t reply = 1;
  ASSERT_EQ(tavoRecvAll(first, &reply, sizeof reply), 0);
  EXPECT_EQ(reply, 0);
  close(first);
  service_.stop();  // joins the thread that read the abandoned event
  EXPECT_TRUE(log.contains("not acted upon: its poster stopped waiting"));
  EXPECT_EQ(calls(), 2);
}

TEST_F(Events, StopCutsAnIdleConnectionAndRemovesTheDoor) {
  startService();
  EXPECT_EQ(service_.start().code(), EALREADY);
  int fd = tavoUnixConnect(tavoHkbDoorPath());
  ASSERT_GE(fd, 0);
  // Half a record: the service is left waiting for the rest.
  char part[8] = {};
  ASSERT_EQ(tavoWriteAll(fd, part, sizeof part), 0);
  service_.stop();
  // Ended either way: a clean end, or a reset for the unread half record.
  char byte;
  ssize_t n = read(fd, &byte, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
  close(fd);
  struct stat st;
  EXPECT_NE(stat(tavoHkbDoorPath().c_str(), &st), 0);
}

TEST_F(Events, ConnectionLostBeforeTheReply) {
  // The test takes the service's place at the door. It listens before the sender starts, since
  // otherwise the connection itself would fail and not the reply.
  int listener = tavoUnixListen(tavoHkbDoorPath(), 0600);
  ASSERT_GE(listener, 0);
  KelvoEventFrame frame;
  // Runs on a second thread because sendIt waits for a reply while this thread plays the service.
  // The frame is captured by reference and stays alive until result.get() returns.
  auto result = std::async(std::launch::async, [&] {
    KelvoSendEvent sender(HKB_DOOR, 56, NULL);
    return sender.sendIt(frame);
  });
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  KelvoEventRecord_t rec;
  // Taking in the whole record first puts the loss after the send and before the reply.
  ASSERT_EQ(tavoRecvAll(fd, &rec, sizeof rec), 0);
  close(fd);
  EXPECT_EQ(result.get(), KELVO_SEND_LOST);
  close(listener);
  unlink(tavoHkbDoorPath().c_str());
}

}  // namespace
