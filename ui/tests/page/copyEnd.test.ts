import { describe, expect, test, vi } from 'vitest';

// An English page: the language is fixed when the text module loads.
vi.hoisted(() => Object.defineProperty(globalThis, 'navigator', { value: { language: 'en-US' }, configurable: true }));

import { copyDoneText } from '../../src/notices/Notices';

describe('copy end', () => {
  const done = { destination: '/media/stick/picked', total: 2, copied: 1, errors: 0, skipped: 0, current: '', done: true };
  test('a clean copy names the count and the place', () => {
    expect(copyDoneText(done)).toBe('Copied 1 → /media/stick/picked');
  });
  test('a failed file brings its cause to the status line', () => {
    expect(copyDoneText({ ...done, errors: 1, first_error: 'large.bin: The disk is full — No space left on device (os error 28)' }))
      .toBe('Copied 1 → /media/stick/picked · errors 1 (large.bin: The disk is full — No space left on device (os error 28))');
  });
});
