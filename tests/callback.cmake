# Callback server and proxy over real rendezvous paths, each test process in
# a runtime root of its own.
tavo_add_test(callback_channel_test SOURCES callback_channel_test.cpp LIBS tavoCallbackSeams LABELS threads TIMEOUT 60)
tavo_add_test(callback_server_test SOURCES callback_server_test.cpp LIBS tavoCallbackSeams LABELS threads users TIMEOUT 120)
tavo_add_test(callback_proxy_test SOURCES callback_proxy_test.cpp LIBS tavoCallbackSeams LABELS threads TIMEOUT 60)
# Replaces bind for the whole test program, to swap a symlink in at the bind.
tavo_add_test(callback_rendezvous_test SOURCES callback_rendezvous_test.cpp LIBS tavoCallbackSeams ${CMAKE_DL_LIBS} LABELS threads TIMEOUT 60)
tavo_add_test(callback_load_test SOURCES callback_load_test.cpp LIBS tavoCallbackSeams LABELS threads TIMEOUT 120)
# Replaces operator new for the whole executable: a program of its own.
tavo_add_test(callback_alloc_test SOURCES callback_alloc_test.cpp LIBS tavoCallbackSeams LABELS threads TIMEOUT 120)
