# SPDX-License-Identifier: MIT
# The two set-up commands: `make demo` and `make test`. Everything builds in build/ with CMake.
BUILD := build
JOBS := $(shell nproc)
# Extra CMake settings, e.g. CMAKE_OPTIONS=-DVOLSER_WERROR=ON as CI gives.
CMAKE_OPTIONS :=
PREFIX := /usr/local
DESTDIR :=
# CMake's makefiles call make within make: the folder each one enters says nothing to a user.
MAKEFLAGS += --no-print-directory
# mkfs.fat, minfo's friends and losetup live in /usr/sbin and /sbin, outside a normal user's PATH.
export PATH := $(PATH):/usr/sbin:/sbin

.PHONY: all build build-with-tests test test-sanitizers fuzz bench demo deb dos-package install install-built uninstall clean

all: build

# Each target installs only the package sets it needs (tools/packages/). A build folder has one
# configuration, whichever target made it: build/ always has the tests in it, built only by
# `make test`, and CMake says when their packages are missing.
configure = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) $(CMAKE_OPTIONS) $(3)

build:
	@tools/ensure-packages build
	$(call configure,$(BUILD),RelWithDebInfo)
	cmake --build $(BUILD) -j $(JOBS) --target programs

build-with-tests:
	@tools/ensure-packages build test
	$(call configure,$(BUILD),RelWithDebInfo)
	cmake --build $(BUILD) -j $(JOBS)
	@test -f $(BUILD)/tests/CTestTestfile.cmake || { echo "make: the tests were left out (see CMake's message above)" >&2; exit 1; }

# DOSBox-X for the DOS tests, from npm at the version the lock file names; npm's cache and logs
# go in the build folder, not the user's home.
tests/dosbox/node_modules: tests/dosbox/package.json tests/dosbox/package-lock.json
	cd tests/dosbox && npm ci --no-audit --no-fund --no-update-notifier --cache '$(CURDIR)/$(BUILD)/npm-cache'
	@touch $@

# CTest marks a skipped test "***Skipped"; tools/skipped-tests says, after the run, how many cases
# ran in each suite and why each skipped, from CTest's log and its JUnit report (relative to the
# build folder).
JUNIT := Testing/Temporary/Results.xml
test: build-with-tests tests/dosbox/node_modules
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit $(JUNIT) || status=$$?; \
	  tools/skipped-tests $(BUILD); exit $$status

# The whole suite again, everything built with AddressSanitizer and UndefinedBehaviorSanitizer,
# but for the Debian package's build from a fresh clone, which builds without them and is the
# same run as make test's.
test-sanitizers: tests/dosbox/node_modules
	@tools/ensure-packages build test
	$(call configure,$(BUILD)-sanitizers,Debug,-DVOLSER_SANITIZE=ON)
	cmake --build $(BUILD)-sanitizers -j $(JOBS)
	@status=0; ctest --test-dir $(BUILD)-sanitizers --output-on-failure -j $(JOBS) --output-junit $(JUNIT) \
	  -E '^package_clone_tests$$' || status=$$?; \
	  tools/skipped-tests $(BUILD)-sanitizers; exit $$status

# The volumes library under libFuzzer for FUZZ_SECONDS (60 by default).
FUZZ_SECONDS := 60
fuzz:
	@tools/ensure-packages fuzz-bench
	fuzz/run $(FUZZ_SECONDS)

# Speed, bytes and memory against the peers, the floor program and a dynamically linked build;
# writes $(BUILD)/bench/RESULTS.md (BENCH_RESULTS=bench/RESULTS.md updates the committed figures).
bench: build
	@tools/ensure-packages fuzz-bench
	$(call configure,$(BUILD)/bench-dynamic,RelWithDebInfo,-DBUILD_TESTING=OFF -DVOLSER_STATIC=OFF)
	cmake --build $(BUILD)/bench-dynamic -j $(JOBS) --target volser
	BENCH_RESULTS=$(BENCH_RESULTS) bench/run
BENCH_RESULTS :=
# The Debian source package and .deb, built by dpkg-buildpackage from debian/ in a copy under
# build-deb/ (the build runs the test suite unless DEB_BUILD_OPTIONS=nocheck), then lintian.
# The Maintainer is debian/control's unless MAINTAINER="Name <address>" is given.
MAINTAINER :=
deb:
	@tools/ensure-packages build test package
	MAINTAINER='$(MAINTAINER)' tools/make-deb $(CURDIR)/$(BUILD)-deb

# The DOS packages, in each one's layout: build/volser-dos.zip for FreeDOS, build/VOLSER.SVP for
# SvarDOS. PRIMARY_SITE=URL names where they are published, in the LSM.
PRIMARY_SITE :=
dos-package: build
	@tools/ensure-packages dos-package
	PRIMARY_SITE='$(PRIMARY_SITE)' tools/make-dos-package $(BUILD)/VOLSER.COM $(BUILD)/volser-dos.zip freedos
	PRIMARY_SITE='$(PRIMARY_SITE)' tools/make-dos-package $(BUILD)/VOLSER.COM $(BUILD)/VOLSER.SVP svardos

# The program stripped of its debugging information (the build keeps it, for gdb).
install: build
	@$(MAKE) --no-print-directory install-built

# What install does once the build is there; cmake --install honours DESTDIR from the environment.
install-built:
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

# What the last install wrote, as cmake --install listed it in the build's install manifest (its
# paths under PREFIX, without DESTDIR), under this DESTDIR; then the folders that are ours alone.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "make: nothing to uninstall: $(BUILD)/install_manifest.txt, which make install writes, is missing" >&2; exit 1; }
	grep -x '$(PREFIX)/.*' $(BUILD)/install_manifest.txt | sed 's|^|$(DESTDIR)|' | tr '\n' '\0' | xargs -0 -r rm -f
	rmdir $(DESTDIR)$(PREFIX)/share/volser $(DESTDIR)$(PREFIX)/share/doc/volser 2>/dev/null || true

# Two demo drives, made fresh each time: A: a FAT12 floppy, C: a FAT32 volume (the default).
# What to type is said before the program clears the screen, and waits for Enter to be read.
demo: build
	@tools/ensure-packages demo
	@mkdir -p $(BUILD)/demo
	@rm -f $(BUILD)/demo/floppy.img $(BUILD)/demo/fat32.img
	@mkfs.fat -C -F 12 -i 1A2B3C4D -n DEMOFLOPPY $(BUILD)/demo/floppy.img 1440 >/dev/null
	@mkfs.fat -C -F 32 -i 12AB34CD -n DEMOFAT32 $(BUILD)/demo/fat32.img 65536 >/dev/null
	@echo "volser runs on two FAT volumes made just now, mounted as drives:"
	@echo "  A: $(BUILD)/demo/floppy.img, a FAT12 floppy, serial 1A2B3C4D"
	@echo "  C: $(BUILD)/demo/fat32.img, a FAT32 volume, serial 12AB34CD (the default drive)"
	@echo "It clears the screen and asks for a drive letter: press A or C. It shows that drive's"
	@echo "serial and asks whether to change it: press Y, then type eight hexadecimal digits"
	@echo "(0-9, A-F) for the new serial; or press N to leave it. Ctrl-C breaks off."
	@printf "Press Enter to start volser. "; [ -t 0 ] && read -r _ || echo
	@$(BUILD)/volser --drive A=$(BUILD)/demo/floppy.img --drive C=$(BUILD)/demo/fat32.img --default C; \
	  status=$$?; echo; echo "volser ended with exit code $$status."; \
	  for drive in A:floppy C:fat32; do \
	    echo "mtools now reads $${drive%%:*}: as $$(MTOOLS_SKIP_CHECK=1 minfo -i $(BUILD)/demo/$${drive#*:}.img :: \
	      | sed -n 's/.*serial number: //p')"; \
	  done

clean:
	rm -rf $(BUILD) $(BUILD)-sanitizers $(BUILD)-deb build-fuzz $(WINDOWS_BUILD)

# --- Windows: volser.exe cross-compiled by mingw-w64 into build-windows/, tested under Wine -----
WINDOWS_BUILD := build-windows
.PHONY: windows windows-built windows-zip
windows:
	@tools/ensure-packages windows
	@$(MAKE) --no-print-directory windows-built
windows-built:
	cmake -S . -B $(WINDOWS_BUILD) --toolchain platform/windows/mingw-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON $(CMAKE_OPTIONS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
# build-windows/volser-VERSION-windows-x86_64.zip: volser.exe, README.txt and LICENSE.
windows-zip: windows
	tools/make-windows-zip $(WINDOWS_BUILD)/volser.exe $(WINDOWS_BUILD)
# The Wine tests (tests/windows/) need no make windows: the configured build cross-compiles
# volser.exe from its own sources where mingw-w64 is installed, and ctest again before them.
