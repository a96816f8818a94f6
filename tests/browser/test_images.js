// Small image files made for the browser tests, so each shows one thing: a
// PNG with transparent parts, a PNG and an animated PNG with more pixels
// than the backend takes (cheap to make: one bit per pixel, all zero, so
// they deflate to almost nothing), and a BMP.
'use strict';
const zlib = require('zlib');

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let crc = 0xffffffff;
  for (const byte of buffer) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function header(width, height, bitDepth, colourType) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colourType;
  return chunk('IHDR', ihdr);
}

const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// An RGBA PNG: a dark ring and a light square on a transparent ground,
// so a page that shows it on a plain dark or light background loses part
// of it.
function transparentPng(width, height) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4);
    for (let x = 0; x < width; x++) {
      const d = Math.hypot(x - width / 3, y - height / 2);
      let pixel = [0, 0, 0, 0];
      if (d > height / 4 && d < height / 2.5) pixel = [10, 10, 20, 255];
      else if (x > width * 0.62 && x < width * 0.9 && y > height * 0.25 && y < height * 0.75) pixel = [250, 250, 245, 255];
      row.set(pixel, 1 + x * 4);
    }
    rows.push(row);
  }
  return Buffer.concat([signature, header(width, height, 8, 6),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

function zeroRows(width, height) {
  return zlib.deflateSync(Buffer.alloc((1 + Math.ceil(width / 8)) * height), { level: 9 });
}

// A one-bit grey PNG of width x height pixels, all black.
function hugePng(width, height) {
  return Buffer.concat([signature, header(width, height, 1, 0),
    chunk('IDAT', zeroRows(width, height)), chunk('IEND', Buffer.alloc(0))]);
}

// An animated PNG of `frames` frames, each width x height.
function animatedPng(width, height, frames) {
  const actl = Buffer.alloc(8);
  actl.writeUInt32BE(frames, 0);
  const parts = [signature, header(width, height, 1, 0), chunk('acTL', actl)];
  const data = zeroRows(width, height);
  let sequence = 0;
  for (let frame = 0; frame < frames; frame++) {
    const fctl = Buffer.alloc(26);
    fctl.writeUInt32BE(sequence++, 0);
    fctl.writeUInt32BE(width, 4);
    fctl.writeUInt32BE(height, 8);
    fctl.writeUInt16BE(1, 20);
    fctl.writeUInt16BE(10, 22);
    parts.push(chunk('fcTL', fctl));
    if (frame === 0) {
      parts.push(chunk('IDAT', data));
    } else {
      const number = Buffer.alloc(4);
      number.writeUInt32BE(sequence++);
      parts.push(chunk('fdAT', Buffer.concat([number, data])));
    }
  }
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}

// A 24-bit BMP of width x height grey pixels.
function bmp(width, height) {
  const rowSize = Math.ceil((width * 3) / 4) * 4;
  const file = Buffer.alloc(54 + rowSize * height, 0x80);
  file.write('BM', 0, 'ascii');
  file.writeUInt32LE(file.length, 2);
  file.writeUInt32LE(0, 6);
  file.writeUInt32LE(54, 10);
  file.writeUInt32LE(40, 14);
  file.writeInt32LE(width, 18);
  file.writeInt32LE(height, 22);
  file.writeUInt16LE(1, 26);
  file.writeUInt16LE(24, 28);
  file.writeUInt32LE(0, 30);
  file.writeUInt32LE(rowSize * height, 34);
  file.fill(0, 38, 54);
  return file;
}

module.exports = { transparentPng, hugePng, animatedPng, bmp };
