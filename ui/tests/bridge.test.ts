// The bridge's pure parts: the token taken from the address and the text of any failure.
import { describe, expect, test } from 'vitest';
import { errorText, tokenFromHash } from '../src/bridge';

describe('tokenFromHash', () => {
  test.each([
    ['#0123456789abcdef0123456789abcdef', '0123456789abcdef0123456789abcdef'],
    ['0123456789abcdef0123456789abcdef', '0123456789abcdef0123456789abcdef'],
    ['#0123456789ABCDEF0123456789abcdef', ''],
    ['#short', ''],
    ['', ''],
  ])('%j -> %j', (hash, token) => expect(tokenFromHash(hash)).toBe(token));
});

describe('errorText', () => {
  test.each([
    ['Command x not found', 'Command x not found'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [null, 'null'],
  ])('%j', (error, text) => expect(errorText(error)).toBe(text));
});
