# SPDX-License-Identifier: MIT
# The two set-up commands: `make demo` and `make test`. Everything builds in build/ with CMake.
BUILD := build
JOBS := $(shell nproc)
# Extra CMake settings, e.g. CMAKE_OPTIONS=-DVOLSER_WERROR=ON as CI gives.
CMAKE_OPTIONS :=
PREFIX := /usr/local
DESTDIR :=
# mkfs.fat, minfo's friends and losetup live in /usr/sbin and /sbin, outside a normal user's PATH.
export PATH := $(PATH):/usr/sbin:/sbin

.PHONY: all build build-with-tests test test-sanitizers fuzz bench demo deb dos-package install uninstall clean

all: build

# Each target installs only the package sets it needs (tools/packages/).
configure = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) $(CMAKE_OPTIONS) $(3) >/dev/null

build:
	@tools/ensure-packages build
	$(call configure,$(BUILD),RelWithDebInfo,-DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS)

build-with-tests:
	@tools/ensure-packages build test
	$(call configure,$(BUILD),RelWithDebInfo,-DBUILD_TESTING=ON)
	cmake --build $(BUILD) -j $(JOBS)

# DOSBox-X for the DOS tests, from npm at the version the lock file names.
tests/dosbox/node_modules: tests/dosbox/package.json tests/dosbox/package-lock.json
	cd tests/dosbox && npm ci --no-audit --no-fund
	@touch $@

test: build-with-tests tests/dosbox/node_modules
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, everything built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitizers: tests/dosbox/node_modules
	@tools/ensure-packages build test
	$(call configure,$(BUILD)-sanitizers,Debug,-DVOLSER_SANITIZE=ON -DBUILD_TESTING=ON)
	cmake --build $(BUILD)-sanitizers -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitizers --output-on-failure -j $(JOBS)

# The disk back end under libFuzzer for FUZZ_SECONDS (60 by default).
FUZZ_SECONDS := 60
fuzz:
	@tools/ensure-packages fuzz-bench
	fuzz/run $(FUZZ_SECONDS)

# Speed, bytes and memory against the peers and the floor program; writes bench/RESULTS.md.
bench: build
	@tools/ensure-packages fuzz-bench
	bench/run

# The Debian package, in build-deb/ (dynamically linked, Debian's build flags).
deb:
	@tools/ensure-packages build package
	tools/make-deb $(CURDIR)/$(BUILD)-deb

# The DOS package, as FreeDOS and SvarDOS install programs: build/volser-dos.zip.
dos-package: build
	@tools/ensure-packages dos-package
	tools/make-dos-package $(BUILD)/VOLSER.COM $(BUILD)/volser-dos.zip

# cmake --install honours DESTDIR from the environment.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# What packaging/install.cmake installs, and the folders that are ours alone.
uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/volser $(DESTDIR)$(PREFIX)/share/man/man1/volser.1.gz \
	  $(DESTDIR)$(PREFIX)/share/volser/VOLSER.COM $(DESTDIR)$(PREFIX)/share/doc/volser/changelog.gz \
	  $(DESTDIR)$(PREFIX)/share/doc/volser/copyright
	rmdir $(DESTDIR)$(PREFIX)/share/volser $(DESTDIR)$(PREFIX)/share/doc/volser 2>/dev/null || true

# Two demo drives, made fresh each time: A: a FAT12 floppy, C: a FAT32 volume (the default).
demo: build
	@tools/ensure-packages demo
	@mkdir -p $(BUILD)/demo
	@rm -f $(BUILD)/demo/floppy.img $(BUILD)/demo/fat32.img
	@mkfs.fat -C -F 12 -i 1A2B3C4D -n DEMOFLOPPY $(BUILD)/demo/floppy.img 1440 >/dev/null
	@mkfs.fat -C -F 32 -i 12AB34CD -n DEMOFAT32 $(BUILD)/demo/fat32.img 65536 >/dev/null
	@echo "Drives: A: $(BUILD)/demo/floppy.img (serial 1A2B-3C4D), C: $(BUILD)/demo/fat32.img (serial 12AB-34CD)."
	@echo "Press a drive letter, then Y and eight hexadecimal digits to change it, or N to leave it."
	@echo
	@$(BUILD)/volser --drive A=$(BUILD)/demo/floppy.img --drive C=$(BUILD)/demo/fat32.img --default C; \
	  status=$$?; echo; echo "volser ended with exit code $$status."; \
	  for drive in A:floppy C:fat32; do \
	    echo "mtools now reads $${drive%%:*}: as $$(MTOOLS_SKIP_CHECK=1 minfo -i $(BUILD)/demo/$${drive#*:}.img :: \
	      | sed -n 's/.*serial number: //p')"; \
	  done

clean:
	rm -rf $(BUILD) $(BUILD)-sanitizers $(BUILD)-deb build-fuzz
