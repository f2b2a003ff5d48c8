find_package(GTest REQUIRED)

# Environment every test gets: sanitizer runtimes must tolerate the umockdev preload
# being loaded ahead of them, and failures must stop the test at once. ThreadSanitizer
# leaves what the uninstrumented libraries (Qt, GLib, umockdev) do inside themselves to
# them; tests/tsan/qt_synchronisation.cpp tells it how Qt orders our threads.
set(QFM_TEST_ENVIRONMENT
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1"
  "QT_QPA_PLATFORM=offscreen")

# A test that talks to the emulated module in its own process: it runs under
# umockdev-wrapper, so the preload serves /dev/bus/usb from the test's testbed.
function(qfm_add_umockdev_test name target)
  add_test(NAME ${name} COMMAND umockdev-wrapper $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QFM_TEST_ENVIRONMENT}" TIMEOUT 600)
endfunction()

# A plain test: no preload.
function(qfm_add_test name target)
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QFM_TEST_ENVIRONMENT}" TIMEOUT 600)
endfunction()
