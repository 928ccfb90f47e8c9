// Times the JSON tool's own Format and Minify (lossless reader and writer) inside the browser.
import { parse_json_lossless, write_json } from '../../../frontend/src/tools/json/lossless-json';

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(runs: number, work: () => string): { ms: number; length: number } {
  const times: number[] = [];
  let length = 0;
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    length = work().length;
    times.push(performance.now() - start);
  }
  return { ms: median(times), length };
}

(window as unknown as { run_bench: (url: string, runs: number) => Promise<unknown> }).run_bench = async (url, runs) => {
  const text = await (await fetch(url)).text();
  return {
    bytes: text.length,
    format: time(runs, () => write_json(parse_json_lossless(text), 2)),
    minify: time(runs, () => write_json(parse_json_lossless(text), 0)),
    platform_format: time(runs, () => JSON.stringify(JSON.parse(text), null, 2)),
    platform_minify: time(runs, () => JSON.stringify(JSON.parse(text))),
  };
};
