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
# given, else brenx.ini beside the executable when it exists, else ~/.config/vornel/brenx.ini.
run: build
	./build/src/vornel $(if $(CONFIG),--config $(CONFIG))

# The whole suite three times: normal, ASan+UBSan, TSan.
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
