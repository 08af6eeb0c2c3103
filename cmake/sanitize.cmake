# -DTAVRIL_SANITIZE=ON: every target defined after this point is built with AddressSanitizer and
# UndefinedBehaviorSanitizer (see .ci/sanitize, which runs the tests on such a build). The first
# report aborts the process, so nothing is missed in a long test run; frame pointers keep the
# reports' stacks whole; link-time optimisation is off because it hides the instrumented frames.
option(TAVRIL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TAVRIL_SANITIZE)
  set(tavril_sanitize_flags
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${tavril_sanitize_flags})
  add_link_options(${tavril_sanitize_flags})
  # The per-configuration setting wins over CMAKE_INTERPROCEDURAL_OPTIMIZATION, wherever that is set.
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_${config} OFF)
  endforeach()
endif()
