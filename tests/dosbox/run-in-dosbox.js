// SPDX-License-Identifier: MIT
// Runs VOLSER.COM under DOSBox-X (the WebAssembly build of the npm package "emulators") with a
// FAT image mounted as a drive, types the given keys once the program has started, and copies
// the image back out when DOS is done with it.
//
//   node run-in-dosbox.js VOLSER.COM IMAGE LETTER floppy|hdd KEYS [DOS-VERSION]
//
// DOS-VERSION (7.10, say) is the version DOSBox-X's DOS reports; it mounts a FAT32 image only as
// 7.10 or later.
// KEYS are typed one by one; "!" in them is Ctrl-Break. Prints "exit N" with the program's exit
// code; exits non-zero when the emulator itself fails.
"use strict";
const fs = require("fs");
const path = require("path");

// The emulator's screenshot wants the browser's ImageData; the runner never looks at pixels.
global.ImageData = class {
  constructor(data, width, height) {
    Object.assign(this, { data, width, height });
  }
};
require("emulators");
const emulators = global.emulators;
emulators.pathPrefix = path.join(path.dirname(require.resolve("emulators")), "/");

const [comFile, imageFile, letter, imageType, keys, dosVersion] = process.argv.slice(2);
if (!keys) {
  console.error("usage: node run-in-dosbox.js VOLSER.COM IMAGE LETTER floppy|hdd KEYS");
  process.exit(2);
}

// The exit code is read back through ERRORLEVEL, the only way a batch file can see it, and
// printed: after a Ctrl-Break the emulator's shell may abort the rest of the batch file.
const batch = [
  "@echo off",
  "echo volser-starts",
  "VOLSER.COM",
  ...[255, 1].flatMap((code) => [`if errorlevel ${code} echo volser-exit ${code}`, `if errorlevel ${code} goto end`]),
  "echo volser-exit 0",
  ":end",
  `imgmount -u ${letter}`,
  "echo volser-finished",
].join("\r\n");
const config = [
  "[cpu]",
  "cycles=max",
  "[autoexec]",
  "mount c .",
  ...(dosVersion ? [`ver set ${dosVersion.replace(".", " ")}`] : []),
  `imgmount ${letter} c:\\disk.img -t ${imageType}`,
  "c:",
  "RUN.BAT",
].join("\n");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Node pools small file buffers: hand the emulator a copy that starts at its own first byte.
const contentsOf = (file) => new Uint8Array(fs.readFileSync(file));

// A trap inside the emulator comes as an exception on no await of ours: it ends the run it
// happened in.
let abandonRun = null;
process.on("uncaughtException", (error) => {
  if (abandonRun === null) throw error;
  abandonRun(error);
});

// One run of the emulator; the image file is written only once the run is over.
function runOnce() {
  return Promise.race([new Promise((resolve, reject) => (abandonRun = reject)), emulatorRun()]);
}

async function emulatorRun() {
  const machine = await emulators.dosboxXNode([
    { dosboxConf: config, jsdosConf: { version: emulators.version } },
    { path: "VOLSER.COM", contents: contentsOf(comFile) },
    { path: "disk.img", contents: contentsOf(imageFile) },
    { path: "RUN.BAT", contents: new TextEncoder().encode(batch + "\r\n") },
  ]);
  let output = "";
  machine.events().onStdout((text) => (output += text));
  const waitFor = async (marker, seconds) => {
    for (let waited = 0; !marker.test(output); waited += 50) {
      if (waited > seconds * 1000) throw new Error(`no ${marker} from DOS; it said:\n${output}`);
      await sleep(50);
    }
    return output.match(marker);
  };
  await waitFor(/volser-starts/, 60);
  await sleep(500);
  // The emulator's key codes are the GLFW ones: digits and letters are their upper-case ASCII.
  // "!" is Ctrl-Break: Left Ctrl (341) held around Pause (284), one event at a time.
  for (const key of keys.toUpperCase()) {
    if (key === "!") {
      for (const [code, down] of [[341, true], [284, true], [284, false], [341, false]]) {
        machine.sendKeyEvent(code, down);
        await sleep(60);
      }
    } else {
      machine.simulateKeyPress(key.charCodeAt(0));
    }
    await sleep(120);
  }
  const exitCode = (await waitFor(/volser-exit (\d+)/, 60))[1];
  // DOS is done with the image once it is unmounted; a batch file cut short by a break may not
  // get that far, and then nothing was written.
  await waitFor(/volser-finished/, 5).catch(() => {});
  fs.writeFileSync(imageFile, await machine.fsReadFile("disk.img"));
  console.log(`exit ${exitCode}`);
  process.exit(0);
}

// The WebAssembly build of DOSBox-X now and then traps inside the emulator itself on a busy
// machine ("RuntimeError: unreachable"), before the batch file says how VOLSER ended. That is no
// answer about VOLSER, and nothing was written to the image file yet, so the run is made again;
// a program that makes the emulator trap every time still fails, after the third.
async function main() {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await runOnce();
    } catch (error) {
      const text = String((error && error.stack) || error);
      if (attempt === 3 || !/RuntimeError/.test(text)) throw error;
      console.error(`the emulator trapped (${text.split("\n")[0].slice(0, 200)}); running it again`);
    }
  }
}

main().catch((error) => {
  console.error(String((error && error.stack) || error).slice(0, 2000));
  process.exit(1);
});
