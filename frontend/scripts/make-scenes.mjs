// Paints the four scene pictures of the picture themes (misty landscape, ocean, forest, snow)
// procedurally and encodes them as JPEG with ImageMagick. Deterministic: the same seed gives the
// same pictures. Run: node scripts/make-scenes.mjs [output folder, default public/]
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const out_dir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', 'public'));
mkdirSync(out_dir, { recursive: true });

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = s;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

function noise1d(seed) {
  const r = rng(seed);
  const table = Float64Array.from({ length: 1024 }, () => r());
  return (x) => {
    const i = Math.floor(x);
    const f = x - i;
    const a = table[i & 1023];
    const b = table[(i + 1) & 1023];
    const t = f * f * (3 - 2 * f);
    return a + (b - a) * t;
  };
}

function fbm(noise, x, octaves = 5) {
  let sum = 0;
  let amp = 0.5;
  let freq = 1;
  for (let o = 0; o < octaves; o += 1) {
    sum += amp * noise(x * freq);
    amp *= 0.5;
    freq *= 2.03;
  }
  return sum;
}

function noise2d(seed) {
  const r = rng(seed);
  const size = 256;
  const table = Float64Array.from({ length: size * size }, () => r());
  const at = (x, y) => table[(y & (size - 1)) * size + (x & (size - 1))];
  return (x, y) => {
    const xi = Math.floor(x);
    const yi = Math.floor(y);
    const fx = x - xi;
    const fy = y - yi;
    const sx = fx * fx * (3 - 2 * fx);
    const sy = fy * fy * (3 - 2 * fy);
    const a = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * sx;
    const b = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * sx;
    return a + (b - a) * sy;
  };
}

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
const mix = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const smooth = (e0, e1, x) => {
  const t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};

function gradient(stops, t) {
  if (t <= stops[0][0]) return stops[0][1];
  for (let i = 1; i < stops.length; i += 1) {
    if (t <= stops[i][0]) {
      const [p0, c0] = stops[i - 1];
      const [p1, c1] = stops[i];
      return mix(c0, c1, (t - p0) / (p1 - p0));
    }
  }
  return stops[stops.length - 1][1];
}

function write_jpeg(name, width, height, pixels) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`, 'ascii');
  const result = spawnSync('convert', ['ppm:-', '-strip', '-interlace', 'Plane', '-sampling-factor', '4:2:0', '-quality', '80', join(out_dir, name)], {
    input: Buffer.concat([header, Buffer.from(pixels.buffer)]),
    maxBuffer: 1 << 30,
  });
  if (result.status !== 0) throw new Error(`convert failed for ${name}: ${result.stderr}`);
  console.log(`${name} ${width}x${height}`);
}

/**
 * Ridges from far to near over a sky; each ridge fades into the mist of its own distance.
 * ridge(x) gives the ridge top as a fraction of the height.
 */
function paint_layers({ width, height, seed, sky, sun, layers, water, grain = 6 }) {
  const pixels = new Uint8Array(width * height * 3);
  const r = rng(seed);
  const mist = noise2d(seed + 7);
  const ridges = layers.map((layer, i) => {
    const n = noise1d(seed + 101 * (i + 1));
    const spike = layer.trees ? noise1d(seed + 977 * (i + 1)) : null;
    const top = new Float64Array(width);
    for (let x = 0; x < width; x += 1) {
      const u = x / width;
      let h = layer.base - layer.amp * (fbm(n, u * layer.freq + i * 3.1) - 0.5) * 2;
      if (layer.slope) h += layer.slope * (u - 0.5);
      if (spike) {
        // Conifer tops: sharp teeth of varying height.
        const pitch = layer.trees;
        const phase = (x / pitch) % 1;
        const tooth = 1 - Math.abs(phase - 0.5) * 2;
        const tall = 0.35 + 0.65 * spike(Math.floor(x / pitch) * 0.73);
        h -= tooth * tooth * tall * layer.tree_height;
      }
      top[x] = h;
    }
    return top;
  });
  for (let y = 0; y < height; y += 1) {
    const v = y / height;
    for (let x = 0; x < width; x += 1) {
      const u = x / width;
      let c = gradient(sky, v);
      if (sun) {
        const d = Math.hypot((u - sun.x) * (width / height), v - sun.y);
        c = mix(c, sun.color, clamp01(sun.strength * Math.exp(-d * d / (sun.size * sun.size))));
      }
      if (water && v > water.line) {
        const depth = (v - water.line) / (1 - water.line);
        let w = gradient(water.stops, depth);
        const wave = Math.sin((y * (1 + depth * 3)) * 0.09 + mist(x * 0.004, y * 0.02) * 6);
        w = mix(w, water.glint, clamp01((wave - 0.82) * 3) * (1 - depth) * water.glint_strength);
        if (sun) {
          const path = Math.exp(-Math.pow((u - sun.x) * 9 / (0.4 + depth), 2));
          w = mix(w, sun.color, clamp01(path * (0.5 + 0.5 * wave) * 0.35 * (1 - depth * 0.7)));
        }
        c = w;
      }
      for (let i = 0; i < layers.length; i += 1) {
        const layer = layers[i];
        const top = ridges[i][x];
        if (v >= top && (!water || v <= water.line + (layer.over_water ?? 0))) {
          const below = v - top;
          let lc = mix(layer.color, layer.deep ?? layer.color, clamp01(below / 0.25));
          // Mist gathers at the foot of each ridge.
          const fog = layer.fog * smooth(0.0, layer.fog_depth, below) * (0.75 + 0.5 * mist(x * 0.0025 + i * 5, y * 0.004));
          lc = mix(lc, layer.fog_color, clamp01(fog));
          if (layer.snow) {
            const cap = smooth(layer.snow * 1.4, 0, below) * (0.6 + 0.4 * mist(x * 0.02, y * 0.02));
            lc = mix(lc, layer.snow_color, clamp01(cap));
          }
          c = lc;
        }
      }
      const g = (r() - 0.5) * grain;
      const o = (y * width + x) * 3;
      pixels[o] = Math.max(0, Math.min(255, c[0] + g));
      pixels[o + 1] = Math.max(0, Math.min(255, c[1] + g));
      pixels[o + 2] = Math.max(0, Math.min(255, c[2] + g));
    }
  }
  return pixels;
}

const W = 2560;

// Misty mountains over still water, pale sky to the upper left.
{
  const height = 1714;
  write_jpeg(
    'misty-landscape.jpg',
    W,
    height,
    paint_layers({
      width: W,
      height,
      seed: 11,
      sky: [
        [0, hex('#c9d8d6')],
        [0.35, hex('#dfe7e2')],
        [0.55, hex('#b7c9c6')],
      ],
      sun: { x: 0.22, y: 0.24, size: 0.28, strength: 0.55, color: hex('#f4efe2') },
      water: { line: 0.74, stops: [[0, hex('#9fb4b1')], [0.5, hex('#7d9592')], [1, hex('#5f7876')]], glint: hex('#dfe9e4'), glint_strength: 0.35 },
      layers: [
        { base: 0.44, amp: 0.12, freq: 2.2, color: hex('#a2b7b5'), deep: hex('#9ab1af'), fog: 0.55, fog_depth: 0.16, fog_color: hex('#d7e2de') },
        { base: 0.52, amp: 0.11, freq: 3.1, color: hex('#7f9896'), deep: hex('#6f8987'), fog: 0.6, fog_depth: 0.14, fog_color: hex('#c6d5d1') },
        { base: 0.6, amp: 0.09, freq: 4.3, slope: -0.06, color: hex('#55706f'), deep: hex('#425d5d'), fog: 0.55, fog_depth: 0.12, fog_color: hex('#afc3c0') },
        { base: 0.68, amp: 0.07, freq: 6.1, slope: 0.08, color: hex('#2f4746'), deep: hex('#233a3a'), fog: 0.35, fog_depth: 0.08, fog_color: hex('#8aa3a1'), over_water: 0.002 },
      ],
    }),
  );
}

// Tide under a high, hazy sky: long swells catching the light.
{
  const height = 1706;
  write_jpeg(
    'ocean.jpg',
    W,
    height,
    paint_layers({
      width: W,
      height,
      seed: 23,
      sky: [
        [0, hex('#cfe3ec')],
        [0.3, hex('#e4eef1')],
        [0.42, hex('#b9d3df')],
      ],
      sun: { x: 0.3, y: 0.3, size: 0.22, strength: 0.6, color: hex('#fbf6ea') },
      water: { line: 0.42, stops: [[0, hex('#8db8c9')], [0.3, hex('#5b93ac')], [0.7, hex('#2f6580')], [1, hex('#1a4258')]], glint: hex('#d8eef5'), glint_strength: 0.55 },
      layers: [
        { base: 0.405, amp: 0.025, freq: 3, slope: 0.02, color: hex('#9bb8c6'), deep: hex('#94b2c1'), fog: 0.6, fog_depth: 0.02, fog_color: hex('#c9dde5') },
      ],
      grain: 7,
    }),
  );
}

// Conifer forest in layers of mist, dark and green.
{
  const height = 1696;
  write_jpeg(
    'forest.jpg',
    W,
    height,
    paint_layers({
      width: W,
      height,
      seed: 37,
      sky: [
        [0, hex('#5d766b')],
        [0.3, hex('#8ea596')],
        [0.5, hex('#a9bcae')],
      ],
      sun: { x: 0.7, y: 0.2, size: 0.3, strength: 0.35, color: hex('#dfe8d6') },
      layers: [
        { base: 0.42, amp: 0.08, freq: 2.4, color: hex('#6f8a7b'), fog: 0.6, fog_depth: 0.2, fog_color: hex('#a6baa9'), trees: 18, tree_height: 0.03 },
        { base: 0.52, amp: 0.08, freq: 3.2, color: hex('#4c6a5a'), fog: 0.55, fog_depth: 0.18, fog_color: hex('#8aa292'), trees: 26, tree_height: 0.045 },
        { base: 0.63, amp: 0.07, freq: 4.1, color: hex('#2e4a3d'), fog: 0.45, fog_depth: 0.15, fog_color: hex('#6c8776'), trees: 38, tree_height: 0.07 },
        { base: 0.76, amp: 0.06, freq: 5.3, color: hex('#17291f'), deep: hex('#0e1c15'), fog: 0.25, fog_depth: 0.12, fog_color: hex('#3f5a4b'), trees: 56, tree_height: 0.1 },
      ],
    }),
  );
}

// Snowfields and blue-shadowed peaks in early warm light.
{
  const height = 2048;
  write_jpeg(
    'snow.jpg',
    W,
    height,
    paint_layers({
      width: W,
      height,
      seed: 51,
      sky: [
        [0, hex('#7d9db2')],
        [0.28, hex('#b9cfdc')],
        [0.45, hex('#f1e6da')],
      ],
      sun: { x: 0.78, y: 0.36, size: 0.2, strength: 0.7, color: hex('#fff1dc') },
      layers: [
        { base: 0.4, amp: 0.16, freq: 2.1, slope: 0.22, color: hex('#59788e'), deep: hex('#7d98ab'), fog: 0.35, fog_depth: 0.2, fog_color: hex('#dbe6ec'), snow: 0.05, snow_color: hex('#f4f7f9') },
        { base: 0.56, amp: 0.13, freq: 2.9, slope: 0.18, color: hex('#4b6a80'), deep: hex('#9fb5c4'), fog: 0.4, fog_depth: 0.16, fog_color: hex('#e3ecf1'), snow: 0.07, snow_color: hex('#f7f9fb') },
        { base: 0.66, amp: 0.09, freq: 3.7, slope: -0.07, color: hex('#dfe8ee'), deep: hex('#eef3f6'), fog: 0.25, fog_depth: 0.1, fog_color: hex('#f5f8fa') },
        { base: 0.8, amp: 0.05, freq: 5.2, color: hex('#f3f6f8'), deep: hex('#fbfcfd'), fog: 0.1, fog_depth: 0.1, fog_color: hex('#ffffff') },
      ],
    }),
  );
}
