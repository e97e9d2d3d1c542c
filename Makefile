# Quick start:
#   make run            set up, build and open the window (ARGS="source" runs the command line)
#   make test           set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run cli test sanitize bench clean format format-check

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
ifeq ($(strip $(ARGS)),)
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
	  echo "No display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set): run the command line instead, make run ARGS='<Twitch VOD URL or local file>'"; \
	elif [ -x $(BUILD)/src/gui/zazava ]; then $(BUILD)/src/gui/zazava; \
	else echo "usage: make run ARGS='<Twitch VOD URL or local file>'"; $(BUILD)/zazava-cli --help; fi
else
	$(BUILD)/zazava-cli -- $(ARGS)
endif

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DZAZAVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZAZAVA_BUILD_GUI=ON"

bench: build
	./bench/run.sh

# The style is clang-format 14 (Debian 12) with the checked-in .clang-format.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) build-asan
