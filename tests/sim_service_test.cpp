// The simulated platform served for real and used through the exported
// entry points, as a host program would.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>
#include "sim/SimService.h"
#include "tests/sim_fixture.h"

using namespace tavo;

namespace {

// The caller's side of the callbacks; runs on the callback-server thread.
struct Caller {
  // Callbacks fill the vectors on another thread, so the lock guards them there. The tests set
  // answer before the call and read the vectors only after the call has returned.
  std::mutex mu;
  int answer = 1;
  std::vector<std::string> confirms;
  std::vector<std::string> messages;

  // A static function matches the C callback type. The object comes back through the self pointer
  // that changeState stores beside the function.
  static int confirm(void* self, const char* text) {
    auto* c = static_cast<Caller*>(self);
    std::lock_guard<std::mutex> lock(c->mu);
    c->confirms.push_back(text ? text : "(null)");
    return c->answer;
  }
  static int message(void* self, const char* text) {
    auto* c = static_cast<Caller*>(self);
    std::lock_guard<std::mutex> lock(c->mu);
    c->messages.push_back(text ? text : "(null)");
    return 0;
  }
};

// Runs the service on the temporary root and reaches it only through the public C calls. A test
// has to start the service itself before using changeState or list.
class SimServiceTest : public SimRoot {
 protected:
  void TearDown() override {
    // The service must stop while its root still exists, as the root is removed only when the
    // fixture is destroyed. Some tests have already stopped it or never got it started, so stop()
    // is also called in those states.
    service_.stop();
    SimRoot::TearDown();
  }

  rapcm_err_t changeState(rapcm_cmd_t cmd, const char* name, Caller& caller, std::string* error = nullptr) {
    // Both callback records point at caller, which therefore has to outlive the call.
    rapcm_confirm confirm{&Caller::confirm, &caller};
    rapcm_msg msg{&Caller::message, &caller};
    char* names[] = {const_cast<char*>(name)};
    char* errstring = nullptr;
    rapcm_err_t rc =
        rapcm_change_state(kD, cmd, RAPCM_BOARD_ID_NAME, 1, names, nullptr, &confirm, &msg, &errstring, 0, 0, 0);
    // The text is cleared when the call gives none, so a message from an earlier call cannot be
    // mistaken for a new one. The library allocates errstring and the caller frees it; freeing
    // null is harmless.
    if (error) *error = errstring ? errstring : "";
    free(errstring);
    return rc;
  }

  // The domain's list: name -> record.
  std::vector<rapcm_list_data> list() {
    rapcm_list_data* records = nullptr;
    int n = 0;
    char* errstring = nullptr;
    // A count of 0 with null names asks for the whole domain. The records are copied out before
    // the returned array is freed, and if the call fails the result is an empty list.
    EXPECT_EQ(rapcm_list_ext(kD, RAPCM_BOARD_ID_NAME, 0, nullptr, &records, &n, nullptr, nullptr, &errstring, 0),
              RAPCM_OK);
    std::vector<rapcm_list_data> out(records, records + n);
    free(records);
    free(errstring);
    return out;
  }
  // A copy: the list it comes from is usually a temporary.
  std::optional<rapcm_list_data> find(const std::vector<rapcm_list_data>& l, const char* name) {
    for (const rapcm_list_data& d : l)
      if (strcmp(d.ap_log_id, name) == 0) return d;
    return std::nullopt;
  }

  SimService service_;
};

TEST_F(SimServiceTest, StartsUnderTheRootAndStopsCleanly) {
  ASSERT_EQ(service_.start().code(), 0);
  // A second start is refused, and the checks below show that the running service keeps its
  // folders and sockets.
  EXPECT_EQ(service_.start().code(), EALREADY);
  for (unsigned d = 0; d < TAVO_DOMAINS.size(); ++d) {
    struct stat st;
    ASSERT_EQ(stat(TAVO_DOMAINS[d], &st), 0) << TAVO_DOMAINS[d];
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The exact mode matters, because folders open to others are refused at start.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(access(tavoAgentSocketPath().c_str(), F_OK), 0);
  EXPECT_EQ(access(tavoHkbDoorPath().c_str(), F_OK), 0);
  EXPECT_EQ(access(platform_.statePath().c_str(), F_OK), 0) << "the default platform is installed";
  service_.stop();
  // Stopping has to remove both rendezvous paths, not just stop answering on them.
  EXPECT_NE(access(tavoAgentSocketPath().c_str(), F_OK), 0);
  EXPECT_NE(access(tavoHkbDoorPath().c_str(), F_OK), 0);
}

TEST_F(SimServiceTest, CorruptStateIsNotServed) {
  std::ofstream(platform_.statePath()) << "tavo-sim-platform 1\nnonsense\n";
  Status started = service_.start();
  EXPECT_EQ(started.code(), EBADMSG);
  EXPECT_NE(started.message().find("line 2: expected 7 fields"), std::string::npos) << started.message();
  // A start that fails must not leave a socket for clients to find.
  EXPECT_NE(access(tavoAgentSocketPath().c_str(), F_OK), 0);
}

// The folders that hold the sockets and the rendezvous paths must be this
// user's own and closed to others: a loose one is refused, not used.
TEST_F(SimServiceTest, FoldersNotPrivateToTheServerAreRefused) {
  const std::string dir = root_ + "/domain_D";
  struct Case {
    const char* name;
    // Builds the unwanted folder in an empty place. The rows use chmod after mkdir because the
    // file-creation mask would strip bits from the mode given to mkdir.
    std::function<void()> plant;
    const char* says;
  } cases[] = {
      {"open to all", [&] { mkdir(dir.c_str(), 0700), chmod(dir.c_str(), 0777); }, "writable by group or others"},
      {"a symbolic link", [&] { symlink("/tmp", dir.c_str()); }, "not a directory"},
      {"a file", [&] { std::ofstream(dir) << "x"; }, "not a directory"},
      {"another user's", [&] { mkdir(dir.c_str(), 0700), chown(dir.c_str(), 61999, 61999); }, "owned by uid 61999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so this row is skipped for ordinary users.
    if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
    // Clears what the previous row planted. For the symbolic link this removes the link itself and
    // leaves /tmp alone.
    std::filesystem::remove_all(dir);
    c.plant();
    // The same service object is started again after each refusal, so a failed start must leave it
    // able to start later.
    Status started = service_.start();
    EXPECT_EQ(started.code(), EPERM);
    EXPECT_NE(started.message().find(dir + ": " + c.says), std::string::npos) << started.message();
    EXPECT_NE(access(tavoAgentSocketPath().c_str(), F_OK), 0);
  }
  // Made afresh, it gets exactly its mode whatever the file-creation mask.
  std::filesystem::remove_all(dir);
  // This mask takes the owner's search bit, so a plain mkdir with 0700 would give 0600. The
  // service has to set the mode explicitly to reach 0700.
  mode_t old = umask(0100);
  Status started = service_.start();
  // The mask belongs to the whole process, so it is restored before the ASSERT can leave the test.
  umask(old);
  ASSERT_TRUE(started.ok()) << started.message();
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_LT(rapcm_ap_id_cmp(kD, RAPCM_BOARD_ID_NAME, "SB1", "SB2"), 0);
}

// Unconfigure through rapcm_change_state: the caller's confirm routine is
// asked, a no leaves the board, a yes unconfigures it with progress
// messages, and the change outlives the service.
TEST_F(SimServiceTest, ChangeStateWithConfirmationEndToEnd) {
  ASSERT_EQ(service_.start().code(), 0);
  Caller no;
  no.answer = 0;
  std::string error;
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", no, &error), RAPCM_NACK);
  EXPECT_EQ(no.confirms, std::vector<std::string>{"Unconfigure SB3 (4 CPUs, 8192 MB memory) in domain D?"});
  EXPECT_EQ(error, "SB3: unconfigure not confirmed");
  // Lists the domain again through the service, so the check covers the stored board and not just
  // the reply.
  EXPECT_EQ(find(list(), "SB3")->ap_o_state, RAPCM_STAT_CONFIGURED);

  Caller yes;
  EXPECT_EQ(changeState(RAPCM_CMD_UNCONFIGURE, "SB3", yes), RAPCM_OK);
  EXPECT_EQ(yes.messages, (std::vector<std::string>{"SB3: unconfiguring", "SB3: unconfigured"}));
  // SB6 has no board in its receptacle. The refusal's reason must travel all the way back to the
  // caller's error string.
  EXPECT_EQ(changeState(RAPCM_CMD_CONNECT, "SB6", yes, &error), RAPCM_INSUFFICIENT_CONDITION);
  EXPECT_EQ(error, "SB6: cannot connect: the receptacle is empty");

  service_.stop();
  // The restarted service can know about the change only from the state file, so this proves that
  // it was written.
  ASSERT_EQ(service_.start().code(), 0);
  std::optional<rapcm_list_data> sb3 = find(list(), "SB3");
  ASSERT_TRUE(sb3);
  EXPECT_EQ(sb3->ap_o_state, RAPCM_STAT_UNCONFIGURED);
  EXPECT_EQ(sb3->ap_busy, 0);
  EXPECT_LT(rapcm_ap_id_cmp(kD, RAPCM_BOARD_ID_NAME, "SB2", "SB10"), 0);
}

// assign and unassign travel as board events to the HKB service.
TEST_F(SimServiceTest, BoardEventsChangeWhatTheDomainLists) {
  ASSERT_EQ(service_.start().code(), 0);
  char* sb9[] = {const_cast<char*>("SB9")};
  EXPECT_EQ(rapcm_private_func(kD, "assign", RAPCM_BOARD_ID_NAME, 1, sb9, nullptr, nullptr, nullptr, nullptr, 0), 0);
  std::optional<rapcm_list_data> b = find(list(), "SB9");
  ASSERT_TRUE(b);
  // A newly assigned board joins the domain disconnected; assigning does not connect it.
  EXPECT_EQ(b->ap_r_state, RAPCM_STAT_DISCONNECTED);

  char* sb0[] = {const_cast<char*>("SB0")};  // domain A's
  // The caller sees the general event failure code here, not the RAPCM_INVAL that the agent gives
  // for another domain's board when called directly.
  EXPECT_EQ(rapcm_private_func(kD, "assign", RAPCM_BOARD_ID_NAME, 1, sb0, nullptr, nullptr, nullptr, nullptr, 0),
            TAVO_SEND_EVENT_TO_HKB_FAILED);
  EXPECT_FALSE(find(list(), "SB0"));

  // SB9 was never configured, so it may leave the domain again.
  EXPECT_EQ(rapcm_private_func(kD, "unassign", RAPCM_BOARD_ID_NAME, 1, sb9, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(find(list(), "SB9"));
}

TEST_F(SimServiceTest, ResourceInformationThroughRiInit) {
  ASSERT_EQ(service_.start().code(), 0);
  ri_hdl_t* hdl = nullptr;
  char* names[] = {const_cast<char*>("IO3"), const_cast<char*>("SB3")};
  // IO3 is named before SB3 and the snapshot keeps that order, which the two steps below rely on.
  ASSERT_EQ(ri_init(kD, 2, names, 0, &hdl), 0);
  ri_ap_t* io3 = ri_ap_next(hdl, nullptr);
  ASSERT_NE(io3, nullptr);
  ri_ap_t* sb3 = ri_ap_next(hdl, io3);
  ASSERT_NE(sb3, nullptr);
  EXPECT_EQ(ri_ap_next(hdl, sb3), nullptr);
  EXPECT_NE(ri_io_next(io3, nullptr), nullptr);
  EXPECT_NE(ri_cpu_next(sb3, nullptr), nullptr);
  ri_fini(hdl);

  char* foreign[] = {const_cast<char*>("SB0")};
  // ri_fini cannot reset the caller's pointer, so it is cleared here; otherwise the null check
  // below would see the old handle.
  hdl = nullptr;
  EXPECT_EQ(ri_init(kD, 1, foreign, 0, &hdl), RAPCM_INVAL);
  EXPECT_EQ(hdl, nullptr);
}

}  // namespace
