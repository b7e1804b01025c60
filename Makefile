# Front door for Vornel's build. Every target installs what it needs first.
.PHONY: deps build run test test-fast bench fuzz clean

# CONFIG=path/to/brenx.ini picks another settings file.
CONFIG ?=

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $$(nproc)

# Starts the desktop program (headless when there is no display). Its settings: CONFIG when
# given, else brenx.ini beside the executable when it exists, else ~/.config/vornel/brenx.ini,
# which the first run copies from examples/first-run.ini (one FTP proxy on 127.0.0.1:2121) so
# that there is something to run.
USER_INI := $(if $(XDG_CONFIG_HOME),$(XDG_CONFIG_HOME),$(HOME)/.config)/vornel/brenx.ini
run: build
	@if [ -z "$(CONFIG)" ] && [ ! -e build/src/brenx.ini ] && [ ! -e "$(USER_INI)" ]; then \
	  mkdir -p "$(dir $(USER_INI))" && cp examples/first-run.ini "$(USER_INI)" && \
	  echo "First run: settings written to $(USER_INI) (an FTP proxy on 127.0.0.1:2121)"; \
	fi
	./build/src/vornel $(if $(CONFIG),--config $(CONFIG))

# The checks, the whole suite three times (normal, ASan+UBSan, TSan), then fuzzing.
test: deps
	./scripts/run-tests.sh

# The suite once, without sanitizers.
test-fast: deps
	./scripts/run-tests.sh normal

bench: deps
	./bench/run.sh

fuzz: deps
	./fuzz/run.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
