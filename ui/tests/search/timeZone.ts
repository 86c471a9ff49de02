// Runs a block of tests under one time zone (Node re-reads TZ whenever it is assigned).
import { afterAll, beforeAll } from 'vitest';

const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

export function useTimeZone(zone: string): void {
  let saved: string | undefined;
  beforeAll(() => {
    saved = env.TZ;
    env.TZ = zone;
  });
  afterAll(() => {
    if (saved === undefined) delete env.TZ;
    else env.TZ = saved;
  });
}

/** Unix seconds of an ISO date-time written with its offset. */
export function sec(iso: string): number {
  return Math.floor(Date.parse(iso) / 1000);
}
