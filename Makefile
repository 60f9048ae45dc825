# Two build trees from one source tree:
#   build/efi   the AArch64 UEFI application (clang + lld-link), copied to build/image
#   build/host  the portable sources natively, with GoogleTest and the boot tests under CTest
BUILD      ?= build
JOBS       ?= $(shell nproc)
IMAGE      := $(BUILD)/image/BOOTAA64.EFI
BOOT       ?=
# make run: the data disk kept between runs (empty: none), and SCREEN=1 for a ramfb screen
DISK       := $(BUILD)/data.img
SCREEN     :=
QMP        := $(BUILD)/qmp.sock
PNG        := $(BUILD)/screen.png
SCREEN_ON  := $(filter-out 0,$(SCREEN))

.PHONY: all deps image host fuzz fuzz-long test run screenshot bench clean

all: image host

deps:
	@tools/install-deps.sh

image: deps
	@cmake -S . -B $(BUILD)/efi -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-uefi.cmake \
	    -DDREVALCORE_IMAGE_DIR=$(CURDIR)/$(BUILD)/image >/dev/null
	@cmake --build $(BUILD)/efi -j $(JOBS)

host: deps
	@cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DDREVALCORE_IMAGE=$(CURDIR)/$(IMAGE) -DDREVALCORE_FUZZ_DIR=$(CURDIR)/$(BUILD)/fuzz >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

fuzz: deps
	@cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDREVALCORE_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)

# Every fuzz target for FUZZ_TIME seconds each, FUZZ_JOBS at a time at low
# priority (CI keeps the short runs of make test); FUZZ_TARGETS picks some.
# COVERAGE=1: a coverage build instead, with each target's coverage of
# src/word_source reported at the end.
FUZZ_TIME    ?= 600
FUZZ_JOBS    ?= 4
FUZZ_TARGETS ?=
COVERAGE     ?= 0
FUZZ_TREE    := $(if $(filter 1,$(COVERAGE)),$(BUILD)/fuzzcov,$(BUILD)/fuzz)

fuzz-long: deps
	@cmake -S . -B $(FUZZ_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDREVALCORE_FUZZ=ON \
	    -DDREVALCORE_FUZZ_COVERAGE=$(if $(filter 1,$(COVERAGE)),ON,OFF) \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_TREE) -j $(JOBS)
	@tools/fuzz_long.sh $(FUZZ_TREE) $(BUILD) $(FUZZ_TIME) $(FUZZ_JOBS) $(COVERAGE) $(FUZZ_TARGETS)

test: image host fuzz
	@cd $(BUILD)/host && ctest -j $(JOBS) --output-on-failure --timeout 600

run: image
ifneq ($(SCREEN_ON),)
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then tools/install-deps.sh qemu-system-gui; fi
endif
	@python3 tests/harness/run.py --image $(IMAGE) --boot-text="$(BOOT)" --disk "$(DISK)"$(if $(SCREEN_ON), --screen --qmp $(QMP))

# A PNG of the screen of a running make run SCREEN=1 (from another terminal).
screenshot:
	@python3 tests/harness/screenshot.py --qmp $(QMP) $(PNG)

bench: deps
	@tools/install-deps.sh gforth
	@cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDREVALCORE_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@python3 bench/forth_vs_gforth.py --v3 $(BUILD)/bench/v3-forth --heartbeat $(BUILD)/bench/v3-heartbeat
	@if $(MAKE) --no-print-directory image >/dev/null 2>&1; then \
	    python3 bench/v4_boot_times.py --image $(IMAGE); \
	else echo "v4 boot times in QEMU: not measured (the image did not build)"; fi

clean:
	rm -rf $(BUILD)
