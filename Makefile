# make run  — set up, build the release app and start it
# make test — set up, build the test build and run every test
JOBS ?= $(shell nproc)
# Test builds keep line tables only: enough for sanitizer reports and debuggers, and much faster to compile.
CMAKE_COMMON = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
CMAKE_SANITIZED = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

.PHONY: setup run test build-release build-test test-core test-asan test-tsan test-web clean

setup:
	@scripts/setup

build-release: setup
	@cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build-release
	./build/release/src/shell/quibrelle

build-test: setup
	@cmake -S . -B build/test $(CMAKE_COMMON) -DQUIBRELLE_TESTING=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Every label of the test build, the benchmarks' quick runs (label bench) among them.
test-core: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS)

# The core's tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B build/asan $(CMAKE_SANITIZED) -DQUIBRELLE_TESTING=ON -DQUIBRELLE_SANITIZE=ON -DQUIBRELLE_BUILD_SHELL=OFF -DQUIBRELLE_BENCH=OFF >/dev/null
	@cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS) -L 'store|providers|refresh|app|vendor|console'

# The refresh engine's tests under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B build/tsan $(CMAKE_SANITIZED) -DQUIBRELLE_TESTING=ON -DQUIBRELLE_TSAN=ON -DQUIBRELLE_BUILD_SHELL=OFF -DQUIBRELLE_BENCH=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target test_refresh
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L 'refresh'

test-web: setup
	@mkdir -p build
	cd web && npx vitest run --reporter=default --reporter=json --outputFile=../build/vitest-report.json
	@node scripts/vitest-summary.mjs build/vitest-report.json

test: test-core test-asan test-tsan test-web

clean:
	rm -rf build web/dist
