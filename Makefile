# The front door: make deps | build | test | run | bench | load | hostile | fuzz | format
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE ?= build-release
PACKAGE_BUILD ?= build-package
PREFIX ?= /usr/local
CLANG_BUILD ?= build-clang
PORT ?= 9000
TSAN_BUILD ?= build-tsan

.PHONY: all deps build release thread-check tsan tsan-build tsan-suite lint format test suite \
  run bench load hostile fuzz clean package package-test package-check install fresh-test

all: build

# ccache (installed by install-deps) keeps the objects of every build tree and checkout on this
# machine, and CI's next run on it starts from them. CI's four trees take about 0.4 GB for one
# state of the sources; a cache of at least CCACHE_MIN_SIZE keeps many states of all four, so one
# tree's objects never push out another's. A larger size set by hand is left as it is.
CCACHE_MIN_SIZE ?= 10G
deps:
	@bash scripts/install-deps
	@if command -v ccache >/dev/null; then \
	  have=$$(numfmt --from=iec "$$(ccache --get-config max_size | tr -d ' B')" 2>/dev/null || echo 0); \
	  want=$$(numfmt --from=iec $(CCACHE_MIN_SIZE)); \
	  if [ "$${have%.*}" -lt "$$want" ]; then ccache --max-size=$(CCACHE_MIN_SIZE) >/dev/null; fi; \
	fi

# Tests run on a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer): the programs
# and libraries at -O1, the test programs' own code at -O0 (it only drives the programs, and
# compiles in half the time). Line tables only (-g1): the sanitizers' reports name files and
# lines, and full debug information would double the link time of every test program (for gdb:
# make build DEBUG_INFO=-g).
DEBUG_INFO ?= -g1
SANITIZED_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) -DTREVIK_TEST_CXX_FLAGS=-O0
build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(SANITIZED_FLAGS) -DTREVIK_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The programs that `make run` starts and the benchmarks use an optimised build.
release: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIK_TESTS=OFF \
	  -DTREVIK_BENCH=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# Every target again with clang 14, whose thread-safety analysis checks the ABSL_GUARDED_BY /
# ABSL_EXCLUSIVE_LOCKS_REQUIRED annotations; a finding fails the build. No sanitizers, no
# optimisation, no debug information: this build only has to compile (and give db_memory_test
# its trevik-db without sanitizers). CI has the TSan build below do the same analysis instead.
THREAD_SAFETY = -Wthread-safety -Werror=thread-safety
thread-check: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= \
	  -DCMAKE_CXX_FLAGS="-g0 $(THREAD_SAFETY)" >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)

# The whole suite again, built by clang 14 with ThreadSanitizer (the programs the tests start
# too) and its thread-safety analysis, against an Abseil built the same way (scripts/build-tsan-
# abseil explains why), kept outside the tree in TSAN_ABSEIL so that a fresh clone reuses it. A
# report stops the process that made it with exit code 66, which fails its test; tests/support
# fails a test whose child program reported. tests/tsan.supp says what is suppressed and why.
# `make tsan` = tsan-build, then tsan-suite.
TSAN_OPTIONS_ALL = halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
  suppressions=$(CURDIR)/tests/tsan.supp
TSAN_ABSEIL ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/trevik/tsan-abseil-clang14
# Left out: db_memory_test measures glibc's allocator in a trevik-db built without any
# sanitizer (`make test` runs it), so nothing it exercises would be instrumented here.
TSAN_EXCLUDE = ^db_memory_test$$
tsan: tsan-build
	@$(TSAN_SUITE)
tsan-build: deps
	@CC=clang-14 CXX=clang++-14 bash scripts/build-tsan-abseil $(TSAN_ABSEIL) $(JOBS)
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZED_FLAGS) \
	  -DTREVIK_TSAN=ON -DCMAKE_PREFIX_PATH=$(TSAN_ABSEIL)/install \
	  -DCMAKE_CXX_FLAGS="-O1 $(THREAD_SAFETY)" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
TSAN_SUITE = TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" bash tests/harness/with-servers \
  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TSAN_EXCLUDE)'
# The suite alone, on the tree tsan-build left.
tsan-suite:
	@$(TSAN_SUITE)

# The sources must be as clang-format writes them (`make format` rewrites them so), and include
# only what STYLE.md's include map allows.
lint: deps
	@bash scripts/check-format --check
	@python3 scripts/check-includes

format:
	@bash scripts/check-format --fix

# Tests of glibc's allocator need a trevik-db without sanitizers: the thread-check build's
# (.ci/run gives the package's release build's, PLAIN_DB=...).
PLAIN_DB ?= $(abspath $(CLANG_BUILD))/cmd/trevik/db/trevik-db
SUITE = TREVIK_PLAIN_DB_BIN=$(PLAIN_DB) \
  bash tests/harness/with-servers ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
test: lint build thread-check
	@$(SUITE)
# The suite alone, on the trees `make build` and PLAIN_DB left.
suite:
	@$(SUITE)

# The Debian package, from a release build of its own in $(PACKAGE_BUILD); lintian must pass.
package: deps
	@JOBS=$(JOBS) bash packaging/build-deb $(PACKAGE_BUILD)

# The package installed by dpkg into throw-away roots, then booted with systemd in a throw-away
# copy of this machine. A step of its own (CI runs it after `make test`): the package's release
# build costs minutes that `make test` should not carry.
PACKAGE_CHECK = deb=$$(ls -t $(PACKAGE_BUILD)/trevik_*.deb | head -1) && \
  bash tests/package/package_test.sh "$$deb" && \
  { bash tests/package/boot_test.sh "$$deb"; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ]; }
package-test: package
	@$(PACKAGE_CHECK)
# The checks alone, on the package `make package` left.
package-check:
	@$(PACKAGE_CHECK)

# The programs, tools, units and documentation under PREFIX (DESTDIR for a staging root).
install: release
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix $(PREFIX)

# The README's set-up on a bare Debian 12 root made with mmdebstrap (needs root): the prerequisite
# line, `make test`, then `make run` until the sign-in page answers; prints each step's time.
# Not part of `make test` nor CI: it downloads and builds everything again.
fresh-test:
	@JOBS=$(JOBS) bash scripts/fresh-test

# PORT: the console's HTTP port (make run PORT=9100 when 9000 is taken).
run: release
	@bash scripts/run-stack $(RELEASE) $(PORT)

bench: release
	@bash scripts/run-bench $(RELEASE)

# The stack under load, one table (LOAD_SECONDS per phase, 60 by default); not in `make test`.
load: release
	@bash tests/harness/with-servers bash scripts/run-load $(RELEASE)

# trevik-db and trevik-cron under hostile peers, against an earlier commit built out of tree
# (HOSTILE_EARLIER, 7ae19a8 by default).
hostile: release
	@bash scripts/run-hostile $(RELEASE)

fuzz: deps
	@bash scripts/run-fuzz

clean:
	rm -rf $(BUILD) $(RELEASE) $(CLANG_BUILD) $(TSAN_BUILD) build-fuzz
