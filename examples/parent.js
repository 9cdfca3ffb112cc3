#!/usr/bin/env node
// A minimal parent for vornix-publish: plays an Ogg Opus file made of 20 ms stereo packets
// (`opusenc --framesize 20 in.wav out.opus`) and sends one data message a second.
//   VORNIX_PUBLISH_TOKEN=... node parent.js music.opus vornix-publish --url wss://... --name "Station 1"
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const net = require("net");
const readline = require("readline");

function* oggPackets(path) { // RFC 3533 pages -> packets; skips the OpusHead and OpusTags headers
  const data = fs.readFileSync(path);
  let i = 0, parts = [], n = 0;
  while (i < data.length) {
    const table = data.subarray(i + 27, i + 27 + data[i + 26]);
    i += 27 + table.length;
    for (const size of table) {
      parts.push(data.subarray(i, i + size));
      i += size;
      if (size < 255) { if (n++ >= 2) yield Buffer.concat(parts); parts = []; }
    }
  }
}

function frame(kind, payload) { // 1 byte type, 4 bytes big-endian length, payload
  const header = Buffer.alloc(5);
  header[0] = kind;
  header.writeUInt32BE(payload.length, 1);
  return Buffer.concat([header, payload]);
}

const [file, program, ...args] = process.argv.slice(2);
const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] }); // the token is inherited
let sock, feeding = false;
readline.createInterface({ input: child.stdout }).on("line", (line) => {
  console.log(line);
  const [word, value] = line.split(" ");
  if (word === "READY") {
    const at = value.lastIndexOf(":");
    sock = net.connect(Number(value.slice(at + 1)), value.slice(0, at).replace(/[[\]]/g, ""));
  } else if (line === "STATE CONNECTED" && !feeding) { // the first join; later ones are recoveries
    feeding = true;
    feed(oggPackets(file));
  }
});
child.on("exit", (code) => process.exit(code ?? 1));

function feed(packets) {
  const start = Date.now();
  let i = 0;
  const tick = () => { // absolute deadlines: frame i goes out at start + 20 ms * i
    const next = packets.next();
    if (next.done) return sock.end(); // the program leaves the room and exits
    sock.write(frame(0x01, next.value)); // audio: one Opus packet, 20 ms
    if (i % 50 === 0) sock.write(frame(0x02, Buffer.from(`now playing: second ${i / 50}`))); // data
    i++;
    setTimeout(tick, Math.max(0, start + 20 * i - Date.now()));
  };
  tick();
}
