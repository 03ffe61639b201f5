# Entry points. Each target bootstraps what it needs on a fresh machine.
.PHONY: all build test run demo bench fuzz soak format format-check clean bootstrap package

BUILD ?= build
JOBS ?= $(shell nproc)

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	scripts/web-build
	cmake -S . -B $(BUILD) -G Ninja >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The Debian package: build/velmo_<version>_amd64.deb (scripts/package).
package: bootstrap
	scripts/package

# Every test tier (needs root for the integration tier).
test:
	scripts/test

# The client in the foreground without elevation and without a window (it
# prints the page address); Ctrl-C ends it.
run: build
	$(BUILD)/velmo --de --headless

# The lab demo: lab up, the client in it (its window when a display is
# reachable, else headless), connected through its
# bridge with live status; Ctrl-C disconnects and takes the lab down.
# DEMO_SECONDS=N ends it by itself.
demo: build
	scripts/demo $(BUILD)

bench: build
	@if [ -x bench/run ]; then bench/run; else for b in $(BUILD)/bench/*_bench; do [ -x $$b ] && $$b; done; fi

# The long soak against the lab: SOAK_MINUTES (default 30) of connect,
# transfer, disconnect and reconnect cycles; fails on growth. Root.
soak: build
	scripts/soak $(BUILD)

# clang-19 is installed here only: the test command replays the corpora with gcc.
fuzz:
	scripts/bootstrap fuzz
	fuzz/run

format:
	find src cmd lab tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

format-check:
	find src cmd lab tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
