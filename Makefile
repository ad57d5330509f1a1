# The two set-up commands: `make demo` and `make test`. Both install what is missing first:
# the demo only what the agent and its dry run need, the tests everything.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
SOURCE ?= mock

.PHONY: deps configure build test demo deb fuzz bench clean system-test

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

# The dry run builds the agent alone (no tests, no benchmarks) in build/agent.
demo:
	@scripts/install-deps agent $(if $(filter snmp,$(SOURCE)),demo-snmp) $(if $(filter usb,$(SOURCE)),demo-usb)
	@cmake --preset agent >/dev/null
	@cmake --build --preset agent -j $(JOBS) $(if $(filter usb,$(SOURCE)),--target ampvigil ups_emulator)
	@AMPVIGIL_BIN=$(CURDIR)/build/agent/ampvigil scripts/demo $(SOURCE)

# The Debian package, build/deb/ampvigil_<version>_<arch>.deb.
deb:
	@scripts/install-deps agent deb
	@JOBS=$(JOBS) scripts/build-deb

# The package built from this tree, installed and run by systemd in a Debian 12 VM (qemu, two
# cores; the disk image is built once with debootstrap and cached in /var/tmp/ampvigil-system).
# Needs root. One line per check, then "N passed, M failed".
system-test:
	@scripts/install-deps agent deb system
	@JOBS=$(JOBS) tests/system/run

fuzz: deps
	@scripts/fuzz $(or $(SECONDS_PER_TARGET),60)

bench: build
	@echo "benchmarks are under build/release/bench/ and bench/*.sh"

clean:
	rm -rf build
