# The two set-up commands: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SOURCE ?= mock

.PHONY: deps configure build test demo fuzz bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset release >/dev/null

build: configure
	@cmake --build --preset release -j $(JOBS)

# Every test: unit and black-box tests of the AddressSanitizer + UndefinedBehaviorSanitizer
# build, the fuzz targets, then unit and black-box tests of the release build (its summary last).
test: deps
	@scripts/run-tests

demo: build
	@scripts/demo $(SOURCE)

fuzz: deps
	@scripts/fuzz $(or $(SECONDS_PER_TARGET),60)

bench: build
	@echo "benchmarks are under build/release/bench/ and bench/*.sh"

clean:
	rm -rf build
