# The flags Debian builds its daemons with: those of `dpkg-buildflags` with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12 (stack protector, format checks,
# _FORTIFY_SOURCE, PIE, full RELRO), written out here so that every build of the agent gets
# them, not only one driven by dpkg. The agent is a root daemon that parses what the network
# and other users' log lines send it: a stack overrun should end in an abort, not a jump.
#
# Everything in the tree gets them (the libraries, the agent, the tests and the benchmarks,
# so the benchmarks measure the code as it ships). Two exceptions:
# - _FORTIFY_SOURCE only where the build optimises: glibc's fortified calls need it and warn
#   otherwise, which -Werror would turn into a failed Debug build.
# - no _FORTIFY_SOURCE under the sanitizers (the sanitizer and the fuzzing builds): the fortified __*_chk calls bypass the
#   sanitizers' interceptors, which check the same accesses more closely.
# -U first: a toolchain that defines _FORTIFY_SOURCE itself (or a CPPFLAGS that does) would
# otherwise meet a redefinition warning.
if(NOT QUILLMERE_HARDEN)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -fPIE)
if(NOT QUILLMERE_SANITIZE AND NOT QUILLMERE_FUZZ)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
# PIE explicitly (Debian's compilers default to it, others may not), and the whole GOT
# read-only after start-up: relro plus bindnow.
add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
