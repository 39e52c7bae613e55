// libtavoPlugin exports the wire entry points under plain names and keeps
// its internal framing and payload routines out of the dynamic symbol table;
// libtavoPlatform exports the agent protocol both ends use, and nothing that
// only the agent server needs.

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

struct Library {
  explicit Library(const char* path = TAVO_PLUGIN_PATH) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  void* handle;
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(PluginSymbols, WireEntryPointsOnlyAreExported) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char* name : {"rapcm_snd_msg", "rapcm_rcv_msg", "rapcm_cleanup_params"})
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  for (const char* name :
       {"rapcm_snd", "rapcm_rcv", "rapcm_snd_raw", "rapcm_rcv_raw", "pack_confirm_request", "unpack_confirm_request",
        "pack_message_request", "get_string_from_buf", "layout_confirm_request", "layout_message_request",
        "pack_confirm_reply", "unpack_message_request", "unpack_confirm_reply"})
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name << " leaks out of the library";
}

TEST(PlatformSymbols, TheServersBudgetedReceiveIsNotExported) {
  Library lib(TAVO_PLATFORM_PATH);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // agentRecv(int, AgentMessage&, int), which requesting programs use
  EXPECT_NE(dlsym(lib.handle, "_Z9agentRecviR12AgentMessagei"), nullptr);
  // The server's budgeted receive, by either of the names it had.
  EXPECT_EQ(dlsym(lib.handle, "_Z9agentRecviR12AgentMessageiP15AgentByteBudget"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_Z9agentRecviR12AgentMessageiPN4tavo15AgentByteBudgetE"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_ZN4tavo15agentRecvWithinEiR12AgentMessageiRNS_15AgentByteBudgetE"), nullptr);
}

}  // namespace
