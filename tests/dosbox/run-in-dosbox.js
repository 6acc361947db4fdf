// Runs VOLSER.COM under DOSBox-X (the WebAssembly build of the npm package "emulators") with a
// FAT image mounted as a drive, types the given keys once the program has started, and copies
// the image back out when DOS is done with it.
//
//   node run-in-dosbox.js VOLSER.COM IMAGE LETTER floppy|hdd KEYS
//
// Prints "exit N" with the program's exit code; exits non-zero when the emulator itself fails.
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

const [comFile, imageFile, letter, imageType, keys] = process.argv.slice(2);
if (!keys) {
  console.error("usage: node run-in-dosbox.js VOLSER.COM IMAGE LETTER floppy|hdd KEYS");
  process.exit(2);
}

// The exit code is read back through ERRORLEVEL, the only way a batch file can see it.
const batch = [
  "@echo off",
  "echo volser-starts",
  "VOLSER.COM",
  ...[255, 1].flatMap((code) => [`if errorlevel ${code} echo ${code}>EXIT.TXT`, `if errorlevel ${code} goto end`]),
  "echo 0>EXIT.TXT",
  ":end",
  `imgmount -u ${letter}`,
  "echo volser-finished",
].join("\r\n");
const config = [
  "[cpu]",
  "cycles=max",
  "[autoexec]",
  "mount c .",
  `imgmount ${letter} c:\\disk.img -t ${imageType}`,
  "c:",
  "RUN.BAT",
].join("\n");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Node pools small file buffers: hand the emulator a copy that starts at its own first byte.
const contentsOf = (file) => new Uint8Array(fs.readFileSync(file));

async function main() {
  const machine = await emulators.dosboxXNode([
    { dosboxConf: config, jsdosConf: { version: emulators.version } },
    { path: "VOLSER.COM", contents: contentsOf(comFile) },
    { path: "disk.img", contents: contentsOf(imageFile) },
    { path: "RUN.BAT", contents: new TextEncoder().encode(batch + "\r\n") },
  ]);
  let output = "";
  machine.events().onStdout((text) => (output += text));
  const waitFor = async (marker, seconds) => {
    for (let waited = 0; !output.includes(marker); waited += 50) {
      if (waited > seconds * 1000) throw new Error(`no "${marker}" from DOS; it said:\n${output}`);
      await sleep(50);
    }
  };
  await waitFor("volser-starts", 60);
  await sleep(500);
  // The emulator's key codes are the GLFW ones: digits and letters are their upper-case ASCII;
  // "!" stands for Ctrl-Break (Left Ctrl 341 with Pause 284).
  for (const key of keys.toUpperCase()) {
    if (key === "!") machine.simulateKeyPress(341, 284);
    else machine.simulateKeyPress(key.charCodeAt(0));
    await sleep(120);
  }
  await waitFor("volser-finished", 60);
  const exitText = new TextDecoder().decode(await machine.fsReadFile("EXIT.TXT")).trim();
  fs.writeFileSync(imageFile, await machine.fsReadFile("disk.img"));
  console.log(`exit ${exitText}`);
  process.exit(0);
}

main().catch((error) => {
  console.error(String((error && error.stack) || error).slice(0, 2000));
  process.exit(1);
});
