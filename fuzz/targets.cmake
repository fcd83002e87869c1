# Every fuzz target, one line each:
#   framestash_fuzz_target(<name> <source in fuzz/> <modules it links>...)
# `make fuzz` builds each as a libFuzzer program (fuzz/CMakeLists.txt) and
# the test suite replays fuzz/corpus/<name> and fuzz/regressions/<name>
# through it (tests/fuzz/CMakeLists.txt).
framestash_fuzz_target(custom_flags custom_flags_fuzz.cpp framestash_service)
framestash_fuzz_target(item_marker item_marker_fuzz.cpp framestash_service)
framestash_fuzz_target(info_json info_json_fuzz.cpp framestash_service)
framestash_fuzz_target(checksum checksum_fuzz.cpp framestash_tools)
framestash_fuzz_target(time_text time_text_fuzz.cpp framestash_util)
framestash_fuzz_target(format_listing format_listing_fuzz.cpp framestash_service)
framestash_fuzz_target(ytdlp_output ytdlp_output_fuzz.cpp framestash_service)
framestash_fuzz_target(dir_names dir_names_fuzz.cpp framestash_service)
framestash_fuzz_target(http_request http_request_fuzz.cpp framestash_handler)
framestash_fuzz_target(cron cron_fuzz.cpp framestash_util)
framestash_fuzz_target(download_progress download_progress_fuzz.cpp framestash_service)
framestash_fuzz_target(range_header range_header_fuzz.cpp framestash_handler)
framestash_fuzz_target(engagement engagement_fuzz.cpp framestash_service)
framestash_fuzz_target(media_probe media_probe_fuzz.cpp framestash_service)
framestash_fuzz_target(info_merge info_merge_fuzz.cpp framestash_service nlohmann_json::nlohmann_json)
