tavo_add_test(rsrc_info_test SOURCES rsrc_info_test.cpp LIBS quri nvpair TIMEOUT 60)
tavo_add_test(rsrc_info_free_test SOURCES rsrc_info_free_test.cpp LIBS quri nvpair LABELS asan TIMEOUT 60)
tavo_add_test(rsrc_info_pack_test SOURCES rsrc_info_pack_test.cpp LIBS quri nvpair TIMEOUT 120)
