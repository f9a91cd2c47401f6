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

.PHONY: all deps build release thread-check tsan lint format test run bench load hostile fuzz \
  clean package package-test install fresh-test

all: build

deps:
	@bash scripts/install-deps

# Tests run on a sanitized build (AddressSanitizer + UndefinedBehaviorSanitizer).
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVIK_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS="-O1 -g" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The programs that `make run` starts and the benchmarks use an optimised build.
release: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIK_TESTS=OFF \
	  -DTREVIK_BENCH=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# Every target again with clang 14, whose thread-safety analysis checks the ABSL_GUARDED_BY /
# ABSL_EXCLUSIVE_LOCKS_REQUIRED annotations; a finding fails the build. No sanitizers, no
# optimisation, no debug information: this build only has to compile.
thread-check: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= \
	  -DCMAKE_CXX_FLAGS="-g0 -Wthread-safety -Werror=thread-safety" >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)

# The whole suite again, built with ThreadSanitizer (the programs the tests start too) against
# an Abseil built with it (scripts/build-tsan-abseil explains why). A report stops the process
# that made it with exit code 66, which fails its test; tests/support fails a test whose child
# program reported. tests/tsan.supp says what is suppressed and why.
TSAN_OPTIONS_ALL = halt_on_error=1 exitcode=66 second_deadlock_stack=1 \
  suppressions=$(CURDIR)/tests/tsan.supp
# Left out: db_memory_test measures glibc's allocator in a trevik-db built without any
# sanitizer (`make test` runs it), so nothing it exercises would be instrumented here.
TSAN_EXCLUDE = ^db_memory_test$$
tsan: deps
	@bash scripts/build-tsan-abseil $(TSAN_BUILD)/abseil $(JOBS)
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTREVIK_TSAN=ON \
	  -DCMAKE_PREFIX_PATH=$(abspath $(TSAN_BUILD))/abseil/install -DCMAKE_CXX_FLAGS="-O1 -g" \
	  >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" bash tests/harness/with-servers \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TSAN_EXCLUDE)'

# The sources must be as clang-format writes them (`make format` rewrites them so), and include
# only what STYLE.md's include map allows.
lint: deps
	@bash scripts/check-format --check
	@python3 scripts/check-includes

format:
	@bash scripts/check-format --fix

# Tests of glibc's allocator need a trevik-db without sanitizers: the thread-check build's.
test: lint build thread-check
	@TREVIK_PLAIN_DB_BIN=$(abspath $(CLANG_BUILD))/cmd/trevik/db/trevik-db \
	  bash tests/harness/with-servers ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Debian package, from a release build of its own in $(PACKAGE_BUILD); lintian must pass.
package: deps
	@JOBS=$(JOBS) bash packaging/build-deb $(PACKAGE_BUILD)

# The package installed by dpkg into throw-away roots, then booted with systemd in a throw-away
# copy of this machine. A step of its own (CI runs it after `make test`): the package's release
# build costs minutes that `make test` should not carry.
package-test: package
	@deb=$$(ls -t $(PACKAGE_BUILD)/trevik_*.deb | head -1) && \
	  bash tests/package/package_test.sh "$$deb" && \
	  { bash tests/package/boot_test.sh "$$deb"; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ]; }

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
