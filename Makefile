# The commands of the quick start, and a few more for developers.
#   make play      builds the player and plays the embedded song
#   make install   builds and installs xmrender, xmpack and the prebuilt
#                  Windows player that xmpack makes entries from (PREFIX,
#                  default ~/.local)
#   make test      builds everything and runs every test
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
CMAKE_BUILD = cmake --build --preset
PREFIX ?= $(HOME)/.local

.PHONY: play install test build deps-play deps-entry deps-test bench fuzz windows clean

# The player alone, in a build of its own without the tests, so that playing
# needs nothing that only the tests use.
play: deps-play
	cmake --preset play >/dev/null
	$(CMAKE_BUILD) play -j $(JOBS)
	./build/play/frontend/xmplayer

# The programs from the build without the tests, and the Windows build for
# the player without a song (xmpack finds it in share/xmplayer beside its bin).
install: deps-entry
	cmake --preset play >/dev/null
	cmake --build build/play -j $(JOBS)
	cmake --preset mingw >/dev/null
	$(CMAKE_BUILD) mingw -j $(JOBS)
	cmake --install build/play --prefix "$(PREFIX)"
	cmake --install build/mingw --prefix "$(PREFIX)"
	@echo "Installed into $(PREFIX): run $(PREFIX)/bin/xmpack --help"

build:
	cmake --preset release >/dev/null
	$(CMAKE_BUILD) release -j $(JOBS)

deps-play:
	@tools/build_steps/install_dependencies.sh play

deps-entry:
	@tools/build_steps/install_dependencies.sh entry

deps-test:
	@tools/build_steps/install_dependencies.sh test

windows: deps-test
	cmake --preset mingw >/dev/null
	$(CMAKE_BUILD) mingw -j $(JOBS)

# ctest names the tests it skipped but not why; the reason each one gave is
# printed under its summary, one line a test.
test: deps-test build windows
	cmake --preset asan >/dev/null
	$(CMAKE_BUILD) asan -j $(JOBS)
	cmake --preset tsan >/dev/null
	$(CMAKE_BUILD) tsan -j $(JOBS)
	@echo "Fuzzing for 90 s (log: build/fuzz-smoke.log)"
	@tests/fuzz/run_fuzz.sh 90 > build/fuzz-smoke.log 2>&1 || { tail -n 60 build/fuzz-smoke.log; exit 1; }
	@grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' build/fuzz-smoke.log
	ctest --preset tsan -R 'output_stress|^song_map_test$$'
	ctest --preset asan -E '^e2e' --output-junit test-results.xml
	@python3 tests/skip_reasons.py build/asan/test-results.xml
	ctest --preset release --output-junit test-results.xml
	@python3 tests/skip_reasons.py build/release/test-results.xml

bench: build windows
	@tools/build_steps/install_dependencies.sh bench
	bench/run_benchmarks.sh
	bench/song_sizes.sh

fuzz: deps-test
	tests/fuzz/run_fuzz.sh $${SECONDS_TO_FUZZ:-600}

clean:
	rm -rf build
