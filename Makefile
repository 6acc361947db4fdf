# The two set-up commands: `make demo` and `make test`. Everything builds in build/ with CMake.
BUILD := build
JOBS := $(shell nproc)

.PHONY: all build test test-sanitizers fuzz bench demo packages clean

all: build

packages:
	@tools/ensure-packages

build: packages
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# DOSBox-X for the DOS tests, from npm at the version the lock file names.
tests/dosbox/node_modules: tests/dosbox/package.json tests/dosbox/package-lock.json
	cd tests/dosbox && npm ci --no-audit --no-fund
	@touch $@

test: build tests/dosbox/node_modules
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, everything built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitizers: packages tests/dosbox/node_modules
	cmake -S . -B $(BUILD)-sanitizers -DCMAKE_BUILD_TYPE=Debug -DVOLSER_SANITIZE=ON
	cmake --build $(BUILD)-sanitizers -j $(JOBS)
	ctest --test-dir $(BUILD)-sanitizers --output-on-failure -j $(JOBS)

# The disk back end under libFuzzer for FUZZ_SECONDS (60 by default).
FUZZ_SECONDS := 60
fuzz: packages
	fuzz/run $(FUZZ_SECONDS)

# Speed, bytes and memory against fatlabel and mlabel; writes bench/RESULTS.md.
bench: build
	bench/run

# Two demo drives, made fresh each time: A: a FAT12 floppy, C: a FAT32 volume (the default).
demo: build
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
	rm -rf $(BUILD) $(BUILD)-sanitizers build-fuzz
