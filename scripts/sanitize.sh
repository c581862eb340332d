#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of the unit tests.
#
# Configures build-asan/ (tests only, no benchmarks; ccache shared with the normal build), builds
# the test programs with -fsanitize=address,undefined and with the assertions live (VF_ASSERTIONS),
# and runs them with CTest under a private session bus and keyring, as scripts/test.sh does. Any
# sanitizer report, and any broken assertion, fails its test. Line tables only (-g1): reports keep
# their file and line, and the tree takes about half the disk of full debug info.
# Arguments go to ctest (e.g. -R '^Fs\.'). scripts/test.sh runs this after the normal tests pass.
# Leaks inside third-party libraries (GLib, GTK, WebKit, gnome libraries) are suppressed by
# scripts/lsan.supp; our own frames are never suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# Tests left out, in one place: they drive outside programs that are not built with the
# sanitizers and are slow under them (Podman containers, real windows on Xvfb/WebKit, the mail
# servers, OCR) or are not C++ at all (the front-end's own tests).
# Also left out: the connection-flood load tests (thousands of connections; too slow instrumented,
# they time out rather than failing on memory), the direct host's swarm among them (its owner must
# pair within 2 s beside some 4,000 connections in flight; instrumented it takes up to 1.7 s alone).
VF_SANITIZE_EXCLUDE='^(desktop|app)\.window\.|^frontend\.|[Pp]odman|[Mm]ail[Ss]erver|[Ii]map|IMAP|[Ss]mtp|SMTP|[Dd]ovecot|OCR|Ocr|[Tt]esseract'
VF_SANITIZE_EXCLUDE="$VF_SANITIZE_EXCLUDE|^ConnectionFlood\.|^DirectHostCap\.AnAddressOfItsOwnPairsBesideASwarm"
# Likewise the outbox's hundred-kill run: it expects more acknowledged messages than kills, which the
# instrumented build does not reach on a busy machine (what it checks, nothing lost, runs in the normal tests).
VF_SANITIZE_EXCLUDE="$VF_SANITIZE_EXCLUDE|^Outbox\.HundredKills"
# The PDF tool's scanned-page tests run Tesseract on whole pages (minutes when instrumented).
VF_SANITIZE_EXCLUDE="$VF_SANITIZE_EXCLUDE|^PdfTool\.(ScannedPages|MixedPage|FallbackFills)"
# The linters and formatters check the sources, not a build: the normal test run has run them.
VF_SANITIZE_EXCLUDE="$VF_SANITIZE_EXCLUDE|^(lint|format)\."

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The instrumented code makes g++ 12 warn falsely inside the standard library; the normal build
# keeps every warning an error.
flags="$flags -Wno-maybe-uninitialized -Wno-error=array-bounds -Wno-error=stringop-overflow"
flags="$flags -Wno-error=stringop-overread -Wno-error=free-nonheap-object -Wno-error=use-after-free"
flags="$flags -Wno-mismatched-new-delete -Wno-error=dangling-pointer -Wno-error=restrict -Wno-error=nonnull"
flags="$flags -Wno-error=null-dereference"
# The start-up code layout (cmake/flags.cmake) only saves memory in the application: left out here.
cmake -S . -B build-asan -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVF_BUILD_TESTS=ON -DVF_BUILD_BENCH=OFF -DVF_ORDER_STARTUP_CODE=OFF -DVF_ASSERTIONS=ON >/dev/null
cmake --build build-asan -j "${VF_SANITIZE_JOBS:-12}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

cd build-asan
exec dbus-run-session -- bash ../scripts/with-keyring.sh \
  ctest --output-on-failure --no-tests=error -j "${VF_SANITIZE_TEST_JOBS:-$(nproc)}" \
  -E "$VF_SANITIZE_EXCLUDE" "$@"
